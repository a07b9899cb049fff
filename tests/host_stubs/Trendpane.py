"""Stand-in for the host's statistics-window module (see Wheelkeep.py)."""
