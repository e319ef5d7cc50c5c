#!/usr/bin/env python3
"""Runs Debian 12's arm64 network installer (its text flavour, from Debian's package
debian-installer-12-netboot-arm64) on `pivla linux` with user NAT, answers its first screens with
Enter on the serial console (language, location, keymap, then the host and domain names once the
network is set up), and waits for the mirror screen. Each screen is recognised by its own text.
Fails on a runner error line (the undecodable access among them), a guest kernel oops or panic,
the runner ending, the installer's own network failure screens, or a screen that does not come.
Prints one result line: "installer: passed, vCPUs N, mirror screen after S s" or
"installer: FAILED, vCPUs N: <reason>", and keeps the whole console in the log.
  installer-run.py <pivla> --cpus N --log FILE [--mem MiB] [--limit SECONDS]"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guest_watch import Failure, Watch  # noqa: E402

IMAGES = "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64"

# The screens answered with Enter (the defaults: English, United States, American English, the
# default host name "debian", no domain), in the order they come.
FIRST_SCREENS = ["Select a language", "Select your location", "Configure the keyboard"]
NETWORK_SCREENS = ["Hostname:", "Domain name:"]
MIRROR = "Choose a mirror of the Debian archive"
# The installer's own screens for a network it could not set up: the run cannot reach the mirror.
NETWORK_FAILURES = ["No network interfaces detected", "Network autoconfiguration failed",
                    "Installation step failed"]


def run(args):
    env = dict(os.environ, HV_NET="user", HV_MEM=str(args.mem), HV_CPUS=str(args.cpus))
    for key in ("HV_WINDOW", "HV_DISK", "HV_ISO", "HV_VMNET", "HV_NET_FD"):
        env.pop(key, None)
    watch = Watch([args.pivla, "linux", IMAGES + "/linux", IMAGES + "/initrd.gz",
                   "console=ttyAMA0 quiet"], env, args.log)
    times = []
    try:
        for screen in FIRST_SCREENS:
            watch.wait(screen, args.limit)
            times.append((screen, watch.elapsed()))
            watch.type("\r")
        answered = set()
        while True:
            texts = NETWORK_SCREENS + [MIRROR] + NETWORK_FAILURES
            i = watch.wait_any(texts, args.limit)
            text = texts[i]
            times.append((text, watch.elapsed()))
            if text == MIRROR:
                break
            if text in NETWORK_FAILURES:
                raise Failure("at %.0f s: the installer showed \"%s\"" % (watch.elapsed(), text))
            if text in answered:
                raise Failure("at %.0f s: \"%s\" came again" % (watch.elapsed(), text))
            answered.add(text)
            watch.type("\r")
    except Failure as e:
        raise Failure(str(e) + watch.summary_of_notes())
    finally:
        watch.kill()
    return times, watch.summary_of_notes()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pivla")
    parser.add_argument("--cpus", type=int, default=1)
    parser.add_argument("--mem", type=int, default=1024)
    parser.add_argument("--log", required=True)
    # Per screen, in the runner's progress (see guest_watch): hardware detection loads many
    # modules, and a sanitizer build runs the guest several times slower.
    parser.add_argument("--limit", type=float, default=900)
    args = parser.parse_args()
    try:
        times, notes = run(args)
    except Failure as e:
        print("installer: FAILED, vCPUs %d: %s (log %s)" % (args.cpus, e, args.log), flush=True)
        return 1
    steps = ", ".join("%s %.0f s" % (name.rstrip(":"), at) for name, at in times)
    print("installer: passed, vCPUs %d, mirror screen after %.1f s (%s)%s" %
          (args.cpus, times[-1][1], steps, notes), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
