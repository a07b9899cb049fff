"""How the `trevalle` command fails: each kind of failure has its exit status."""


class UsageError(Exception):
    """Bad arguments: exit status 2."""


class CommandError(Exception):
    """The command could not do its job: exit status 1."""


class CheckFailed(Exception):
    """The table and the strategy's books disagree: exit status 3."""
