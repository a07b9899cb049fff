"""A simulated roulette table that speaks the host's table-automation
interface, and the `trevalle` command built on it.

Importing this package, or any module in it, changes nothing outside it: the
simulated host modules `Wheelkeep`, `Ratiomill` and `Trendpane` reach
`sys.modules` only through `trevalle_sim.host.host_modules.register` or the
`registered` context manager, so that on a machine with the real host our
package never shadows the host's own modules.
"""

__version__ = "0.1.0"
