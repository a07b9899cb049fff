"""The simulator, the estimate and the base-unit search written the plain
way in Python: the yardstick that bench_estimate.py measures the extension
module against, and a second opinion on its answers.

`Ratiomill` and `Wheelkeep` are looked up in this module's globals at each
use, as the extension module looks them up in its namespace; the bench binds
them before it runs anything here.
"""
Ratiomill = None
Wheelkeep = None


def get_dozen(result):
    if 1 <= result <= 12:
        return 1
    if 13 <= result <= 24:
        return 2
    if 25 <= result <= 36:
        return 3
    return 0


def Trevalle_Simulator(base_unit, initial_balance, goal, max_loss):
    balance = round(initial_balance, 2)
    bet_amount = round(2 * base_unit, 2)
    if not bet_amount > 0:
        raise ValueError(f"base_unit {base_unit!r} gives a first stake of {bet_amount!r}")
    initial_balance_1 = round(initial_balance, 2)
    losses = 0
    increased = False
    while (balance >= (initial_balance - max_loss) + bet_amount
           and balance < initial_balance + goal):
        balance = round(balance - bet_amount, 2)
        result = Ratiomill.spin_wheel()
        dozen = get_dozen(result)
        if dozen == 1 or dozen == 2:
            balance = round(balance + (3 * bet_amount) / 2, 2)
            if balance > initial_balance_1:
                losses = 0
                bet_amount = round(2 * base_unit, 2)
                initial_balance_1 = round(balance, 2)
            elif not increased:
                bet_amount = bet_amount + round((2 * base_unit) * losses, 2)
                increased = True
            elif round(balance + (3 * bet_amount) / 2, 2) > round(initial_balance_1 + base_unit, 2):
                delta = round((initial_balance_1 - balance) + base_unit, 2)
                bet_amount = round(2 * delta, 2)
        else:
            losses += 1
            increased = False
    return "yes" if balance >= initial_balance + goal else "no"


def _estimate(base_unit, initial_balance, goal, max_loss):
    successes = 0
    for _ in range(10000):
        if Trevalle_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            successes += 1
    return successes * 100 / 10000


def Trevalle_Percentage(base_unit, initial_balance, goal, max_loss):
    print("Please wait while calculating the probability ...")
    return _estimate(base_unit, initial_balance, goal, max_loss)


def Trevalle_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss):
    print("Please wait while calculating the optimal base unit ...")
    estimates = []
    base_units = Wheelkeep.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if (base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss
                and round(2 * base_unit, 2) > 0):
            estimates.append(_estimate(base_unit, initial_balance, goal, max_loss))
        else:
            estimates.append(0.0)
    largest = max(estimates)
    return base_units[estimates.index(largest)], largest
