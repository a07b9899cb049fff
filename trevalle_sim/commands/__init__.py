"""The `trevalle` command's commands, one module each."""
