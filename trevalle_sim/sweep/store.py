"""The output folder of a sweep, written as points complete and safe to kill.

    DIR/sweep.json        the arguments, the engine's version and the counts
    DIR/results.csv       one row per point written, in grid order, at the end of a run
    DIR/results.parquet/  one Parquet file per batch (read the folder as one table)
    DIR/commits.csv       one row per point, appended batch by batch, in commit order
    DIR/commits.log       one line per committed batch: the commit record

sweep.json is written before anything else, so a folder holding any of the
other files is a sweep's folder.

A batch is committed in three steps, each made durable (fsync) before the next:
its Parquet file is written under a hidden temporary name and renamed into
place, its CSV rows are appended to commits.csv in one write, and its line is
appended to the commit record, holding the CSV's new length, the batch's row
count and a SHA-256 of its Parquet file and of its CSV rows. The commit record
is the truth: on opening the folder again, a torn last line of the record is
cut, the CSV is cut back to the length of the last committed batch and Parquet files of
uncommitted batches are deleted. So a process killed at any moment leaves every
committed batch whole, and a batch that was not committed is absent once the
folder is opened again; Parquet readers skip the hidden temporary names.
A committed batch whose files no longer match its record (edited, replaced,
cut) makes the folder refused, naming the file and the batch: resuming it
would leave rows missing or twice. results.csv is made from commits.csv
whole (a temporary file renamed into place), so it is never checked: the next
run makes it again. A folder of an earlier version, whose results.csv was the
appended table, has it renamed to commits.csv when it is opened.
"""
from __future__ import annotations

import csv
import hashlib
import io
import json
import os
import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

from ..console.errors import quoted, shortened
from ..console.output import SCHEMA
from ..extras import require
from ..figures.exact import FIGURES, INT_FIGURES  # the engine's figures, in the order of its answer
from .grid import Grid, show

SETTINGS = ("balance", "goal", "max_loss", "base_unit", "mode", "wheel", "max_dozen")
COLUMNS = SETTINGS + FIGURES + ("status", "detail")
# unplayable: a base unit the session cannot play (see figures/eligibility.py), not solved
STATUSES = ("solved", "unplayable", "refused", "failed")

# A row of the tables, in COLUMNS order, and a line of the commit record (JSON).
Row = tuple[object, ...]
Record = dict[str, Any]

MANIFEST = "sweep.json"
CSV_NAME = "results.csv"
JOURNAL = "commits.csv"
PARQUET_DIR = "results.parquet"
COMMITS = "commits.log"
# The names the store writes inside PARQUET_DIR; nothing else there is touched.
PART_FILE = re.compile(r"part-[0-9]{6,}\.parquet")
PART_TEMPORARY = re.compile(r"\.part-[0-9]{6,}\.parquet\.tmp")


class StoreError(Exception):
    """The folder cannot take this sweep; the message is one line for the user."""


def import_pyarrow() -> ModuleType:
    """pyarrow with its Parquet module, or MissingExtra naming the sweep extra."""
    require("pyarrow.parquet", "sweep", "the sweep's Parquet table")
    return require("pyarrow", "sweep", "the sweep's Parquet table")


def schema() -> Any:  # a pyarrow.Schema (pyarrow ships no types)
    pa = import_pyarrow()
    kinds = {"mode": pa.string(), "wheel": pa.string(), "status": pa.string(), "detail": pa.string()}
    kinds.update({name: pa.int64() for name in INT_FIGURES})
    return pa.schema([(name, kinds.get(name, pa.float64())) for name in COLUMNS])


def csv_bytes(rows: Iterable[Sequence[object]], header: bool = False) -> bytes:
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    if header:
        writer.writerow(COLUMNS)
    writer.writerows([show(value) if not isinstance(value, str) else value for value in row] for row in rows)
    return text.getvalue().encode("utf-8")


def _fsync_dir(path: str) -> None:
    """Make a rename in `path` durable; directories cannot be opened for this on Windows."""
    if os.name == "nt":
        return
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _replace_file(path: str, data: bytes) -> None:
    """Write `path` whole or not at all: a temporary file, fsync, rename."""
    folder, name = os.path.split(path)
    tmp = os.path.join(folder, f".{name}.tmp")
    with open(tmp, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    os.replace(tmp, path)
    _fsync_dir(folder)


@dataclass
class Counts:
    solved: int = 0
    unplayable: int = 0
    refused: int = 0
    failed: int = 0
    batches: int = 0

    @property
    def done(self) -> int:
        return self.solved + self.unplayable + self.refused + self.failed

    def add(self, status: str, n: int = 1) -> None:
        setattr(self, status, getattr(self, status) + n)


@dataclass
class SweepStore:
    """One sweep's output folder; `open` must come before `commit`."""

    folder: str
    grid: Grid
    engine_version: str
    counts: Counts = field(default_factory=Counts)
    csv_end: int = 0
    parts: list[str] = field(default_factory=list)  # the committed Parquet files, in order
    # What check() found written: flags by point index and the counts by status.
    _taken: tuple[bytearray, Counts] = field(default_factory=lambda: (bytearray(), Counts()), repr=False)

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def part_name(self, batch: int) -> str:
        return f"part-{batch:06d}.parquet"

    # -- opening -------------------------------------------------------------------
    def check(self) -> bool:
        """Refuse a folder that holds something else than this sweep, or this
        sweep with committed batches that no longer match their record; True
        when it holds this sweep already. Reads only: nothing is written."""
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise StoreError(f"--out {self.folder} is not a folder")
        if not os.path.isdir(self.folder) or not os.listdir(self.folder):
            return False
        manifest = self.path(MANIFEST)
        if not os.path.isfile(manifest):
            if self._unfinished_start():
                return False
            raise StoreError(f"--out {self.folder} holds files but no {MANIFEST}: not a sweep's folder")
        try:
            with open(manifest, encoding="utf-8") as file:
                held = json.load(file)
            arguments, version = held["arguments"], held["engine"]["version"]
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise StoreError(f"cannot read {manifest}: {error}") from None
        differences = [f"{key} {_brief(arguments.get(key))} there, {_brief(value)} now"
                       for key, value in self.grid.described().items() if arguments.get(key) != value]
        if version != self.engine_version:
            differences.append(f"engine {version} there, {self.engine_version} now")
        if differences:
            raise StoreError(f"--out {self.folder} holds a sweep with other arguments: {'; '.join(differences)}")
        self._taken = self._check_committed()
        return True

    def _unfinished_start(self) -> bool:
        """True when the folder holds only what a sweep stopped before its first
        sweep.json was in place could have left (our names, no committed batch);
        such a folder is started afresh."""
        header = csv_bytes([], header=True)
        ours = {PARQUET_DIR, CSV_NAME, JOURNAL, COMMITS, f".{MANIFEST}.tmp", f".{CSV_NAME}.tmp", f".{JOURNAL}.tmp"}
        for name in os.listdir(self.folder):
            path = self.path(name)
            if name not in ours:
                return False
            if name == PARQUET_DIR:
                if not os.path.isdir(path) or not all(PART_TEMPORARY.fullmatch(n) for n in os.listdir(path)):
                    return False
            elif not os.path.isfile(path):
                return False
            elif name == COMMITS and os.path.getsize(path) > 0:
                return False
            elif name in (CSV_NAME, JOURNAL):
                with open(path, "rb") as file:
                    if not header.startswith(file.read(len(header) + 1)):
                        return False
        return True

    def open(self) -> bytearray:
        """Create the folder or take it up again after any stop; flags by point
        index of the points already written."""
        import_pyarrow()
        existing = self.check()
        if not existing:
            self.write_manifest("running")  # first: the other files then mark a sweep's folder
        os.makedirs(self.path(PARQUET_DIR), exist_ok=True)
        header = csv_bytes([], header=True)
        if self._journal() != self.path(JOURNAL):  # an earlier version's folder
            os.replace(self._journal(), self.path(JOURNAL))
            _fsync_dir(self.folder)
        records = self._committed_records(cut=True)
        if not os.path.isfile(self.path(JOURNAL)):
            _replace_file(self.path(JOURNAL), header)  # check() refuses a missing one that has rows
        self.csv_end = records[-1]["csv_end"] if records else len(header)
        with open(self.path(JOURNAL), "r+b") as file:
            size = file.seek(0, os.SEEK_END)
            if size > self.csv_end:  # rows of a batch that was not committed
                file.truncate(self.csv_end)
                file.flush()
                os.fsync(file.fileno())
        kept = {record["part"] for record in records}
        parts = self.path(PARQUET_DIR)
        for name in os.listdir(parts):
            # Only files of our naming: anything else there is the user's.
            if name not in kept and (PART_FILE.fullmatch(name) or PART_TEMPORARY.fullmatch(name)):
                os.remove(os.path.join(parts, name))
        self.parts = [record["part"] for record in records]
        written, self.counts = self._taken if existing else (bytearray(len(self.grid)), Counts())
        self.counts.batches = len(records)
        return written

    def _journal(self) -> str:
        """The appended table: commits.csv, or results.csv in the folder of
        an earlier version that appended to it (committed batches and no commits.csv)."""
        journal, older = self.path(JOURNAL), self.path(CSV_NAME)
        if not os.path.exists(journal) and os.path.isfile(older) and self._committed_records(cut=False):
            return older
        return journal

    def _check_committed(self) -> tuple[bytearray, Counts]:
        """Refuse a folder whose committed batches differ from what the commit
        record holds of them: files missing, row counts, CSV lengths, checksums,
        rows outside the grid or twice. Reads only; the points written and
        their counts by status."""
        import pyarrow.parquet as pq
        records = self._committed_records(cut=False)
        header = csv_bytes([], header=True)
        csv_path, parts = self._journal(), self.path(PARQUET_DIR)
        written, counts = bytearray(len(self.grid)), Counts()
        if not records:
            return written, counts
        if not os.path.isfile(csv_path):
            raise StoreError(f"{csv_path} is missing but {COMMITS} names written batches")
        missing = sorted({r["part"] for r in records} - set(os.listdir(parts) if os.path.isdir(parts) else ()))
        if missing:
            raise StoreError(f"{parts} lacks the committed file {missing[0]}")
        with open(csv_path, "rb") as table:
            if table.read(len(header)) != header:
                raise StoreError(f"{csv_path} does not start with the sweep's header")
            if table.seek(0, os.SEEK_END) < records[-1]["csv_end"]:
                raise StoreError(f"{csv_path} is shorter than its committed rows")
            start = len(header)
            for record in records:
                batch, end = record["batch"], record["csv_end"]
                where = f"batch {batch} of {COMMITS}"
                if end < start:
                    raise StoreError(f"{self.path(COMMITS)}: {where} ends the CSV at byte {end},"
                                     f" before the end of the batch before it ({start})")
                table.seek(start)
                data = table.read(end - start)
                if "csv_sha256" in record and hashlib.sha256(data).hexdigest() != record["csv_sha256"]:
                    raise StoreError(f"{csv_path}: the rows of {where} (bytes {start} to {end})"
                                     " differ from what was written")
                path = os.path.join(parts, record["part"])
                if "part_sha256" in record and _file_sha256(path) != record["part_sha256"]:
                    raise StoreError(f"{path} differs from the file {where} records (its checksum)")
                try:
                    rows = pq.ParquetFile(path).metadata.num_rows
                except Exception as error:  # pyarrow's errors for an unreadable file vary
                    raise StoreError(f"cannot read {path}: {shortened(str(error), 200)}") from None
                if rows != record["rows"]:
                    raise StoreError(f"{path} holds {rows} rows, {where} records {record['rows']}")
                lines = self._take_rows(data, written, counts, csv_path)
                if lines != record["rows"]:
                    raise StoreError(f"{csv_path}: the rows of {where} (bytes {start} to {end})"
                                     f" are {lines}, {COMMITS} records {record['rows']}")
                start = end
        return written, counts

    def _committed_records(self, cut: bool) -> list[Record]:
        """The commit record's lines, without a torn last line (a write cut
        short); with `cut`, that line is cut off the file (and a missing file made)."""
        path = self.path(COMMITS)
        if not os.path.isfile(path):
            if cut:
                with open(path, "wb") as file:
                    os.fsync(file.fileno())
            return []
        with open(path, "rb") as file:
            data = file.read()
        *lines, torn = data.split(b"\n")
        records: list[Record] = []
        for line in lines:
            try:
                record = json.loads(line)
                valid = (record["batch"] == len(records) + 1 and isinstance(record["csv_end"], int)
                         and isinstance(record["rows"], int) and isinstance(record["part"], str)
                         and PART_FILE.fullmatch(record["part"]) is not None)
            except (ValueError, KeyError, TypeError):
                valid = False
            if not valid:
                raise StoreError(f"{path} holds a damaged record at line {len(records) + 1}")
            records.append(record)
        if torn and cut:
            with open(path, "r+b") as file:
                file.truncate(len(data) - len(torn))
                os.fsync(file.fileno())
        return records

    def _take_rows(self, data: bytes, written: bytearray, counts: Counts, csv_path: str) -> int:
        """Flags the points of one batch's CSV rows in `written` and counts them
        by status; how many rows it holds."""
        at = [COLUMNS.index(name) for name in ("goal", "max_loss", "base_unit", "mode")]
        status_at = COLUMNS.index("status")
        taken = 0
        for row in csv.reader(io.StringIO(data.decode("utf-8", "replace"), newline="")):
            try:
                index = self.grid.index(*(row[i] for i in at))
                status = row[status_at]
            except (KeyError, IndexError):
                raise StoreError(f"{csv_path} holds a row outside the grid:"
                                 f" {shortened(','.join(row[:7]), 200)}") from None
            if written[index]:
                raise StoreError(f"{csv_path} holds the point {','.join(row[1:5])} twice")
            if status not in STATUSES:
                raise StoreError(f"{csv_path} holds a row of unknown status {quoted(status)}")
            written[index] = 1
            counts.add(status)
            taken += 1
        return taken

    # -- writing ----------------------------------------------------------------------
    def commit(self, rows: list[Row]) -> None:
        """Write one batch's rows to both tables and commit them (see the module's notes)."""
        pa = import_pyarrow()
        batch = self.counts.batches + 1
        name = self.part_name(batch)
        parts = self.path(PARQUET_DIR)
        columns = list(zip(*rows))
        table = pa.Table.from_arrays([pa.array(list(values), type=kind.type)
                                      for values, kind in zip(columns, schema())], schema=schema())
        tmp = os.path.join(parts, f".{name}.tmp")
        sink = pa.BufferOutputStream()
        pa.parquet.write_table(table, sink)
        part = sink.getvalue().to_pybytes()
        with open(tmp, "wb") as file:
            file.write(part)
            file.flush()
            os.fsync(file.fileno())
        os.replace(tmp, os.path.join(parts, name))
        _fsync_dir(parts)

        data = csv_bytes(rows)
        fd = os.open(self.path(JOURNAL), os.O_WRONLY | getattr(os, "O_BINARY", 0))
        try:
            os.lseek(fd, self.csv_end, os.SEEK_SET)
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        self.csv_end += len(data)

        record = json.dumps({"batch": batch, "rows": len(rows), "csv_end": self.csv_end, "part": name,
                             "part_sha256": hashlib.sha256(part).hexdigest(),
                             "csv_sha256": hashlib.sha256(data).hexdigest()})
        with open(self.path(COMMITS), "ab") as file:
            file.write(record.encode() + b"\n")
            file.flush()
            os.fsync(file.fileno())
        self.counts.batches = batch
        self.parts.append(name)
        for row in rows:
            status = row[COLUMNS.index("status")]
            assert isinstance(status, str)  # point_row writes one of STATUSES
            self.counts.add(status)

    def write_manifest(self, state: str) -> None:
        """sweep.json with the counts so far; `state` is running, complete, interrupted or failed."""
        total = len(self.grid)
        document = {
            "schema": SCHEMA,
            "command": "trevalle sweep",
            "arguments": self.grid.described(),
            "engine": {"version": self.engine_version},
            "state": state,
            "counts": {"points": total, "done": self.counts.done, "solved": self.counts.solved,
                       "unplayable": self.counts.unplayable, "refused": self.counts.refused,
                       "failed": self.counts.failed, "remaining": total - self.counts.done},
            "files": {"csv": CSV_NAME, "parquet": PARQUET_DIR, "commits": COMMITS, "committed_rows": JOURNAL},
        }
        os.makedirs(self.folder, exist_ok=True)
        _replace_file(self.path(MANIFEST), (json.dumps(document, indent=2) + "\n").encode("utf-8"))

    def write_results(self) -> str:
        """results.csv: the committed rows in grid order (units and modes
        outermost, as `Grid.index` numbers the points), made whole from
        commits.csv; its path."""
        at = [COLUMNS.index(name) for name in ("goal", "max_loss", "base_unit", "mode")]
        with open(self.path(JOURNAL), "rb") as file:
            header = file.readline()
            data = file.read(self.csv_end - len(header))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
        rows.sort(key=lambda row: self.grid.index(*(row[i] for i in at)))
        _replace_file(self.path(CSV_NAME), header + csv_bytes(rows))  # strings: written as they were read
        return self.path(CSV_NAME)

    # -- reading back -------------------------------------------------------------------
    def read(self, columns: list[str] | None = None) -> Any:  # a pyarrow.Table
        """The committed rows as one pyarrow table."""
        import_pyarrow()
        import pyarrow.parquet as pq
        if not self.parts:
            return schema().empty_table().select(columns or list(COLUMNS))
        # The committed files by name: a file of the user's in the folder is not ours to read.
        paths = [os.path.join(self.path(PARQUET_DIR), name) for name in self.parts]
        return pq.read_table(paths, columns=columns, schema=schema())


def _file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while chunk := file.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def _brief(value: object) -> str:
    if isinstance(value, list) and len(value) > 4:
        return f"{show(value[0])}..{show(value[-1])} ({len(value)} values)"
    if isinstance(value, list):
        return ",".join(show(v) if not isinstance(v, str) else v for v in value)
    return "none" if value is None else show(value)
