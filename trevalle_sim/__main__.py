"""`python -m trevalle_sim`: the `trevalle` command."""
import sys

from .cli import main

sys.exit(main())
