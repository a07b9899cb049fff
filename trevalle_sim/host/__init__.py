"""The simulated host: a roulette table and wheel on a virtual clock, the
host modules the strategy calls (`host_modules`), and what a session leaves
behind — its stored rounds, its report message and its chart."""
