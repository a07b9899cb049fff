"""The session report as an e-mail message in an outbox folder.

Nothing goes over the network: each report becomes one standard `.eml`
file (RFC 5322, readable by any mail program and by the `email` package)
in the outbox folder.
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
)
# Fields shown as money, in the currency's two decimals.
MONEY_FIELDS = frozenset({"base_unit", "initial_balance", "balance", "goal"})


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
    lines = [f"{label}: {body_value(report, field)}" for label, field in BODY_FIELDS]
    message.set_content("\n".join(lines) + "\n")
    return message


def parse_body(message: email.message.EmailMessage) -> dict[str, str]:
    """Label -> value of a report's body lines."""
    body = message.get_content()
    return dict(line.split(": ", 1) for line in body.splitlines() if ": " in line)


class Outbox:
    """A folder of report messages (created on first write)."""

    def __init__(self, folder: str | os.PathLike):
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
