"""The two extension modules' functions written the plain way in Python: a
second opinion on their answers in the tests, and the yardstick the bench
measures the simulator against.

- `simulation`: the simulator, the estimate and the base-unit search.
- `live_session`: the live session's call sequence with the host.
- `installer`: the insertion and block-removal functions.
"""
