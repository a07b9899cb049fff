"""Many processes started at one moment, some of them killed at random
points: the seed of each campaign is printed, so a failure can be replayed."""
import random
import subprocess
import threading
import time

# Sleeps until just before its start moment and spins to it, then runs on.
AT_THE_SIGNAL = ("import time\nif {start!r} - time.time() > 0.05:\n    time.sleep({start!r} - time.time() - 0.05)\n"
                 "while time.time() < {start!r}:\n    pass\n")


def campaign_seed():
    seed = random.randrange(2**32)
    print(f"kill campaign seed {seed}")
    return seed


def run_with_kills(argvs, rng, kills, within, **popen):
    """Starts each command line (a list whose items may hold "{start}", the
    shared start moment) and kills `kills` of them, chosen by `rng`, each at a
    random moment up to `within` seconds after the start. Returns the
    finished processes and the set of the indexes killed."""
    start = time.time() + 1.0  # time for every interpreter to come up
    children = [subprocess.Popen([arg.format(start=start) for arg in argv], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, **popen) for argv in argvs]
    victims = sorted(rng.sample(range(len(children)), kills))
    moments = {k: start + rng.uniform(0, within) for k in victims}

    killed = set()  # a victim that had ended before its moment came is not killed

    def killer():
        for k in sorted(victims, key=moments.get):
            time.sleep(max(0.0, moments[k] - time.time()))
            if children[k].poll() is None:
                children[k].kill()
                killed.add(k)

    thread = threading.Thread(target=killer)
    thread.start()
    for child in children:
        child.out, child.err = child.communicate(timeout=60)
    thread.join()
    return children, killed
