"""The simulated table's own account of a session against the strategy's
books: the cash at each point of the statistics series against the balance
booked there, and each round's chips against the stake."""
from __future__ import annotations

import numbers

from .host import SimHost
from .money import format_money


def same_money(a: object, b: object) -> bool:
    """Equal to well below a cent: the strategy's float books against the table's cents."""
    if not isinstance(a, (numbers.Real, str)) or not isinstance(b, (numbers.Real, str)):
        return False
    try:
        return abs(float(a) - float(b)) < 1e-6
    except ValueError:
        return False


def audit(host: SimHost) -> list[str]:
    """Where the table and the strategy's books disagree in the host's last
    session; empty when they agree everywhere."""
    window = host.windows[-1] if host.windows else None
    if window is None:
        return ["the statistics window was never opened"]
    problems = []
    for point in window.points:
        if not same_money(point.balance, point.bankroll):
            problems.append(f"at spin {point.spin} the strategy booked {format_money(point.balance)},"
                            f" the table holds {format_money(point.bankroll)}")
    stakes_by_round = {}
    for point in window.points:
        stakes_by_round[point.round] = point.stake  # the round's betting step comes last
    rounds = host.table.rounds + [host.table.current]
    for r in rounds:
        if r.rejected:
            problems.append(f"round {r.number}: clicks not taken: {'; '.join(r.rejected)}")
        if not r.stakes:
            continue
        halves = set(r.stakes.values())
        stake = stakes_by_round.get(r.number)
        if len(r.stakes) != 2 or len(halves) != 1:
            problems.append(f"round {r.number}: chips {r.stakes} are not one half-stake on each of two dozens")
        elif stake is None or not same_money(2 * halves.pop() / 100, stake):
            problems.append(f"round {r.number}: {format_money(r.staked / 100)} on the layout, stake {stake}")
    if host.table.current.stakes:
        problems.append(f"round {host.table.current.number}: chips left on the layout after the session")
    return problems
