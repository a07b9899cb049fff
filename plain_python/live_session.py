"""The live session written the plain way in Python, as a second opinion on
the extension module's call sequence (the settings-file path is left out:
the mode is always passed in). Its module-level names are bound by the test
to the same fakes as the module's."""
import time
from datetime import datetime

Wheelkeep = Trendpane = None
FROM_ADDR = "trevalle-reports@localhost"

def get_dozen(result):
    if 1 <= result <= 12: return 1
    if 13 <= result <= 24: return 2
    if 25 <= result <= 36: return 3
    return 0

def last_two_hit(lst):
    last_two = []
    for num in reversed(lst):
        if num == 0: continue
        if len(last_two) == 2: break
        if not last_two or num != last_two[-1]: last_two.append(num)
    return last_two[::-1]

def fallback(h):
    if len(h) == 2: return [h[0], h[1]]
    if len(h) == 1:
        rest = [1, 2, 3]; rest.remove(h[0]); return [h[0], rest[0]]
    return [1, 3]

def place(casino, table, currency, version, balance, initial_balance, dozens, bet_amount):
    ans = Wheelkeep.optimize_bet_placement(casino, table, currency, 2, round(bet_amount, 2), version)
    if ans == "Old way":
        d = Wheelkeep.find_best_combination(casino, table, currency, round(bet_amount / 2, 2), version)
        for bu, count in d.items():
            Wheelkeep.click_at_base_unit(casino, table, currency, bu, balance, initial_balance, version)
            for _ in range(count):
                Wheelkeep.click_on_twelve(casino, table, dozens[0]); time.sleep(0.01)
                Wheelkeep.click_on_twelve(casino, table, dozens[1]); time.sleep(0.01)
    else:
        bets, doubles = Wheelkeep.optimize_bet_placement(casino, table, currency, 2, round(bet_amount, 2), version)
        for i in range(len(bets)):
            if bets[i] != 0:
                Wheelkeep.click_at_base_unit(casino, table, currency, bets[i], balance, initial_balance, version)
                time.sleep(0.01)
                Wheelkeep.click_on_twelve(casino, table, dozens[0]); time.sleep(0.01)
                Wheelkeep.click_on_twelve(casino, table, dozens[1]); time.sleep(0.01)
            if doubles[i] != 0:
                for _ in range(doubles[i]):
                    if casino == "Stake_us": time.sleep(0.5)
                    Wheelkeep.click_at_double(casino, table, initial_balance, version)
                    time.sleep(0.5)

def Trevalle_Strategy(casino, table, currency, base_unit, initial_balance, goal, max_loss, number, to_addr, version, liveStats):
    if not round(2 * base_unit, 2) > 0:
        raise ValueError("stake")
    start = time.time()
    mode = number
    balance = round(initial_balance, 2); initial_balance_1 = round(initial_balance, 2)
    mb = Wheelkeep.max_bets(casino, table); max_dozen = mb[5]
    first_round = True; bet_amount = round(2 * base_unit, 2); losses = 0; increased = False
    results = []; spin = 1; spins = []; balances = []; mute_called = message_told = False
    while Wheelkeep.is_light(casino, table):
        if not mute_called: Wheelkeep.mute(casino, table); mute_called = True
        if not message_told:
            Wheelkeep.speak_message(); time.sleep(7); Wheelkeep.speak_message(); message_told = True
    if liveStats:
        w = Trendpane.Trendpane("Live Stats", "Trevalle", "assets/Wheelkeep_logo.ico", initial_balance)
        w.update_graph("Trevalle", [0], [initial_balance], 0); w.keep_alive()
    while (balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal
           and round(bet_amount / 2, 2) <= max_dozen):
        if Wheelkeep.can_I_bet(casino, table):
            spins.append(spin - 1); balances.append(balance)
            if liveStats:
                w.update_graph("Trevalle", spins, balances, round(bet_amount, 2)); w.keep_alive()
            if first_round:
                if casino == "Stake_us":
                    results.append(get_dozen(Wheelkeep.result_check(casino, table, 1)))
                    if len(last_two_hit(results)) == 2:
                        dozens = last_two_hit(results); first_round = False
                else:
                    for k in range(1, 14):
                        time.sleep(0.5)
                        results.append(get_dozen(Wheelkeep.result_check(casino, table, k)))
                        if len(last_two_hit(results)) == 2: break
                    dozens = fallback(last_two_hit(results))
                    results.reverse(); first_round = False
            else:
                dozens = fallback(last_two_hit(results))
            if not first_round:
                place(casino, table, currency, version, balance, initial_balance, dozens, bet_amount)
                balance = round(balance - bet_amount, 2)
        time.sleep(1)
        if not Wheelkeep.bet_time_closed(casino, table): continue
        if not Wheelkeep.can_I_bet(casino, table): continue
        result = Wheelkeep.result_check(casino, table, 1)
        if first_round: continue
        spin += 1
        results.append(get_dozen(result))
        if get_dozen(result) in dozens:
            balance = round(balance + 3 * bet_amount / 2, 2)
            if balance > initial_balance_1:
                losses = 0; bet_amount = round(2 * base_unit, 2); initial_balance_1 = round(balance, 2); increased = True
            elif mode == "Agressive":
                if not increased:
                    bet_amount += round(2 * base_unit * losses, 2); increased = True
            else:
                if not increased:
                    bet_amount += round(2 * base_unit * losses, 2); increased = True
                elif round(balance + 3 * bet_amount / 2, 2) > round(initial_balance_1 + base_unit, 2):
                    delta = round(initial_balance_1 - balance + base_unit, 2)
                    bet_amount = round(2 * delta, 2)
        else:
            losses += 1; increased = False
    spins.append(spin - 1); balances.append(balance)
    if liveStats:
        w.update_graph("Trevalle", spins, balances, round(bet_amount, 2)); w.keep_alive()
    if balance >= initial_balance + goal: result = "Won"
    elif balance < initial_balance - max_loss + round(bet_amount, 2) and balance != initial_balance: result = "Lost"
    elif round(bet_amount / 2) > max_dozen: result = "Table Limit"
    else: result = "Tied"
    total_time = Wheelkeep.format_time(int(time.time() - start))
    date = datetime.now().strftime("%d/%m/%Y")
    Wheelkeep.save_balance(spins); Wheelkeep.save_balance(balances)
    Wheelkeep.save_data([date, casino, "Trevalle", base_unit, initial_balance, goal, balance, result, total_time])
    Wheelkeep.send_email(casino, table, to_addr, result, currency, base_unit, initial_balance, balance, goal, total_time, "Trevalle", from_addr=FROM_ADDR)
    if liveStats: w.run()
