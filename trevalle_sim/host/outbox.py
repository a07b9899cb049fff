"""The session report as an e-mail message in an outbox folder.

Nothing goes over the network: each report becomes one standard `.eml`
file (RFC 5322, readable by any mail program and by the `email` package)
in the outbox folder. Beside the values the strategy sends, the simulated
host adds what it knows of the session (net result, spins, loss limit,
mode, seed); the session's chart, drawn after the report is sent, is
attached to it then.
"""
from __future__ import annotations

import email.message
import email.policy
import email.utils
import os
import numbers
from typing import NamedTuple

from .money import format_money


class Report(NamedTuple):
    """The values of one session report, in the order the host receives them."""

    casino: object
    table: object
    to_addr: object
    result: object
    currency: object
    base_unit: object
    initial_balance: object
    balance: object
    goal: object
    total_time: object
    title: object
    from_addr: object
    # What the simulated host adds of the session (None: not known).
    net: float | None = None
    spins: object = None  # the last of the strategy's spin counts
    max_loss: object = None
    mode: str | None = None
    seed: int | None = None


# Body lines: label and the report field shown after it.
BODY_FIELDS = (
    ("Strategy", "title"),
    ("Casino", "casino"),
    ("Table", "table"),
    ("Result", "result"),
    ("Currency", "currency"),
    ("Base unit", "base_unit"),
    ("Initial balance", "initial_balance"),
    ("Final balance", "balance"),
    ("Goal", "goal"),
    ("Duration", "total_time"),
    ("Net result", "net"),
    ("Spins", "spins"),
    ("Loss limit", "max_loss"),
    ("Mode", "mode"),
    ("Seed", "seed"),
)
# Fields shown as money, in the currency's two decimals.
MONEY_FIELDS = frozenset({"base_unit", "initial_balance", "balance", "goal", "net", "max_loss"})
# Fields the host adds: a line only when it knows the value.
HOST_FIELDS = frozenset({"net", "spins", "max_loss", "mode", "seed"})


def body_value(report: Report, field: str) -> str:
    value = getattr(report, field)
    if field in MONEY_FIELDS and isinstance(value, numbers.Real) and not isinstance(value, bool):
        return format_money(value)
    return str(value)


def build_message(report: Report) -> email.message.EmailMessage:
    # The default policy refuses header values with line breaks, so a value
    # cannot smuggle in headers of its own.
    message = email.message.EmailMessage(policy=email.policy.default)
    message["From"] = str(report.from_addr)
    message["To"] = str(report.to_addr)
    message["Subject"] = f"{report.title} session on {report.casino} {report.table}: {report.result}"
    message["Date"] = email.utils.formatdate(localtime=True)
    message["Message-ID"] = email.utils.make_msgid(domain="trevalle.invalid")
    lines = [f"{label}: {body_value(report, field)}" for label, field in BODY_FIELDS
             if field not in HOST_FIELDS or getattr(report, field) is not None]
    message.set_content("\n".join(lines) + "\n")
    return message


def read_message(path: str) -> email.message.EmailMessage:
    with open(path, "rb") as file:
        message = email.message_from_binary_file(file, policy=email.policy.default)
    assert isinstance(message, email.message.EmailMessage)  # what the default policy makes
    return message


def parse_body(message: email.message.EmailMessage) -> dict[str, str]:
    """Label -> value of a report's body lines."""
    part = message.get_body(("plain",))
    body = part.get_content() if part is not None else ""
    return dict(line.split(": ", 1) for line in body.splitlines() if ": " in line)


class Outbox:
    """A folder of report messages (created on first write)."""

    def __init__(self, folder: str | os.PathLike[str]):
        self.folder = os.fspath(folder)

    def write(self, report: Report, stem: str) -> str:
        """Writes the report as `<stem>.eml` (or `<stem>-2.eml`, ... when that
        name is taken) and returns the file's path."""
        os.makedirs(self.folder, exist_ok=True)
        data = build_message(report).as_bytes()
        attempt = 1
        while True:
            name = f"{stem}.eml" if attempt == 1 else f"{stem}-{attempt}.eml"
            path = os.path.join(self.folder, name)
            try:
                with open(path, "xb") as file:  # never overwrite an earlier report
                    file.write(data)
                return path
            except FileExistsError:
                attempt += 1

    def attach(self, path: str, chart: str) -> None:
        """Attaches the PNG `chart` to the report at `path`, rewriting it
        whole: a temporary file renamed into place."""
        message = read_message(path)
        with open(chart, "rb") as file:
            message.add_attachment(file.read(), maintype="image", subtype="png",
                                   filename=os.path.basename(chart))
        tmp = f"{path}.tmp"
        with open(tmp, "wb") as file:
            file.write(message.as_bytes())
        os.replace(tmp, path)
