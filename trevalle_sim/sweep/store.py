"""The output folder of a sweep, written as points complete and safe to kill.

    DIR/sweep.json        the arguments, the engine's version and the counts
    DIR/results.csv       one row per point, appended batch by batch
    DIR/results.parquet/  one Parquet file per batch (read the folder as one table)
    DIR/commits.log       one line per committed batch: the commit record

A batch is committed in three steps, each made durable (fsync) before the next:
its Parquet file is written under a hidden temporary name and renamed into
place, its CSV rows are appended in one write, and its line is appended to the
commit record, holding the CSV's new length. The commit record is the truth:
on opening the folder again, a torn last line of the record is cut, the CSV is
cut back to the length of the last committed batch and Parquet files of
uncommitted batches are deleted. So a process killed at any moment leaves every
committed batch whole, and a batch that was not committed is absent once the
folder is opened again; Parquet readers skip the hidden temporary names.
"""
from __future__ import annotations

import csv
import io
import json
import os
from dataclasses import dataclass, field

from ..figures.exact import FIGURES  # the engine's figures, in the order of its answer
from ..extras import require
from .grid import Grid, show

SETTINGS = ("balance", "goal", "max_loss", "base_unit", "mode", "wheel", "max_dozen")
INT_FIGURES = ("spins_median", "spins_p90", "spins_p99", "states")
COLUMNS = SETTINGS + FIGURES + ("status", "detail")
STATUSES = ("solved", "refused", "failed")

MANIFEST = "sweep.json"
CSV_NAME = "results.csv"
PARQUET_DIR = "results.parquet"
COMMITS = "commits.log"


class StoreError(Exception):
    """The folder cannot take this sweep; the message is one line for the user."""


def import_pyarrow():
    """pyarrow with its Parquet module, or MissingExtra naming the sweep extra."""
    require("pyarrow.parquet", "sweep", "the sweep's Parquet table")
    import pyarrow
    return pyarrow


def schema():
    pa = import_pyarrow()
    kinds = {"mode": pa.string(), "wheel": pa.string(), "status": pa.string(), "detail": pa.string()}
    kinds.update({name: pa.int64() for name in INT_FIGURES})
    return pa.schema([(name, kinds.get(name, pa.float64())) for name in COLUMNS])


def csv_bytes(rows, header: bool = False) -> bytes:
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
    refused: int = 0
    failed: int = 0
    batches: int = 0

    @property
    def done(self) -> int:
        return self.solved + self.refused + self.failed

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

    def path(self, name: str) -> str:
        return os.path.join(self.folder, name)

    def part_name(self, batch: int) -> str:
        return f"part-{batch:06d}.parquet"

    # -- opening -------------------------------------------------------------------
    def check(self) -> bool:
        """Refuse a folder that holds something else than this sweep; True when it
        holds this sweep already. Reads only: nothing is written."""
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise StoreError(f"--out {self.folder} is not a folder")
        if not os.path.isdir(self.folder) or not os.listdir(self.folder):
            return False
        manifest = self.path(MANIFEST)
        if not os.path.isfile(manifest):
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
        return True

    def open(self) -> bytearray:
        """Create the folder or take it up again after any stop; flags by point
        index of the points already written."""
        import_pyarrow()
        existing = self.check()
        os.makedirs(self.path(PARQUET_DIR), exist_ok=True)
        if not existing:
            self.write_manifest("running")
        header = csv_bytes([], header=True)
        records = self._committed_records()
        if not os.path.isfile(self.path(CSV_NAME)):
            if records:
                raise StoreError(f"{self.path(CSV_NAME)} is missing but {COMMITS} names written batches")
            _replace_file(self.path(CSV_NAME), header)
        self.csv_end = records[-1]["csv_end"] if records else len(header)
        with open(self.path(CSV_NAME), "r+b") as file:
            if file.read(len(header)) != header:
                raise StoreError(f"{self.path(CSV_NAME)} does not start with the sweep's header")
            size = file.seek(0, os.SEEK_END)
            if size < self.csv_end:
                raise StoreError(f"{self.path(CSV_NAME)} is shorter than its committed rows")
            if size > self.csv_end:  # rows of a batch that was not committed
                file.truncate(self.csv_end)
                file.flush()
                os.fsync(file.fileno())
        kept = {record["part"] for record in records}
        parts = self.path(PARQUET_DIR)
        for name in os.listdir(parts):
            if name not in kept:
                os.remove(os.path.join(parts, name))
        missing = kept - set(os.listdir(parts))
        if missing:
            raise StoreError(f"{parts} lacks the committed file {sorted(missing)[0]}")
        self.counts = Counts(batches=len(records))
        return self._scan_written()

    def _committed_records(self) -> list[dict]:
        """The commit record's lines; a torn last line (a write cut short) is cut off the file."""
        path = self.path(COMMITS)
        if not os.path.isfile(path):
            with open(path, "wb") as file:
                os.fsync(file.fileno())
            return []
        with open(path, "rb") as file:
            data = file.read()
        *lines, torn = data.split(b"\n")
        records: list[dict] = []
        for line in lines:
            try:
                record = json.loads(line)
                valid = (record["batch"] == len(records) + 1 and isinstance(record["csv_end"], int)
                         and isinstance(record["part"], str))
            except (ValueError, KeyError, TypeError):
                valid = False
            if not valid:
                raise StoreError(f"{path} holds a damaged record at line {len(records) + 1}")
            records.append(record)
        if torn:
            with open(path, "r+b") as file:
                file.truncate(len(data) - len(torn))
                os.fsync(file.fileno())
        return records

    def _scan_written(self) -> bytearray:
        """Flags by point index: 1 for each point the CSV holds; counts them by status."""
        written = bytearray(len(self.grid))
        at = [COLUMNS.index(name) for name in ("goal", "max_loss", "base_unit", "mode")]
        status_at = COLUMNS.index("status")
        with open(self.path(CSV_NAME), newline="", encoding="utf-8") as file:
            reader = csv.reader(file)
            next(reader)
            for row in reader:
                try:
                    index = self.grid.index(*(row[i] for i in at))
                    status = row[status_at]
                except (KeyError, IndexError):
                    raise StoreError(f"{self.path(CSV_NAME)} holds a row outside the grid: {row[:7]}") from None
                if written[index]:
                    raise StoreError(f"{self.path(CSV_NAME)} holds the point {row[1:5]} twice")
                if status not in STATUSES:
                    raise StoreError(f"{self.path(CSV_NAME)} holds a row of unknown status {status!r}")
                written[index] = 1
                self.counts.add(status)
        return written

    # -- writing ----------------------------------------------------------------------
    def commit(self, rows: list[tuple]) -> None:
        """Write one batch's rows to both tables and commit them (see the module's notes)."""
        pa = import_pyarrow()
        batch = self.counts.batches + 1
        name = self.part_name(batch)
        parts = self.path(PARQUET_DIR)
        columns = list(zip(*rows))
        table = pa.Table.from_arrays([pa.array(list(values), type=kind.type)
                                      for values, kind in zip(columns, schema())], schema=schema())
        tmp = os.path.join(parts, f".{name}.tmp")
        with open(tmp, "wb") as file:
            pa.parquet.write_table(table, file)
            file.flush()
            os.fsync(file.fileno())
        os.replace(tmp, os.path.join(parts, name))
        _fsync_dir(parts)

        data = csv_bytes(rows)
        fd = os.open(self.path(CSV_NAME), os.O_WRONLY | getattr(os, "O_BINARY", 0))
        try:
            os.lseek(fd, self.csv_end, os.SEEK_SET)
            _write_all(fd, data)
            os.fsync(fd)
        finally:
            os.close(fd)
        self.csv_end += len(data)

        record = json.dumps({"batch": batch, "rows": len(rows), "csv_end": self.csv_end, "part": name})
        with open(self.path(COMMITS), "ab") as file:
            file.write(record.encode() + b"\n")
            file.flush()
            os.fsync(file.fileno())
        self.counts.batches = batch
        for row in rows:
            self.counts.add(row[-2])

    def write_manifest(self, state: str) -> None:
        """sweep.json with the counts so far; `state` is running, complete, interrupted or failed."""
        total = len(self.grid)
        document = {
            "command": "trevalle sweep",
            "arguments": self.grid.described(),
            "engine": {"version": self.engine_version},
            "state": state,
            "counts": {"points": total, "done": self.counts.done, "solved": self.counts.solved,
                       "refused": self.counts.refused, "failed": self.counts.failed,
                       "remaining": total - self.counts.done},
            "files": {"csv": CSV_NAME, "parquet": PARQUET_DIR, "commits": COMMITS},
        }
        os.makedirs(self.folder, exist_ok=True)
        _replace_file(self.path(MANIFEST), (json.dumps(document, indent=2) + "\n").encode("utf-8"))

    # -- reading back -------------------------------------------------------------------
    def read(self, columns: list[str] | None = None):
        """The committed rows as one pyarrow table."""
        import_pyarrow()
        import pyarrow.parquet as pq
        folder = self.path(PARQUET_DIR)
        names = sorted(name for name in os.listdir(folder) if name.endswith(".parquet") and name[0] != ".")
        if not names:
            return schema().empty_table().select(columns or list(COLUMNS))
        return pq.read_table(folder, columns=columns, schema=schema())


def _brief(value) -> str:
    if isinstance(value, list) and len(value) > 4:
        return f"{show(value[0])}..{show(value[-1])} ({len(value)} values)"
    if isinstance(value, list):
        return ",".join(show(v) if not isinstance(v, str) else v for v in value)
    return "none" if value is None else show(value)
