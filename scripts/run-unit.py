#!/usr/bin/env python3
"""Runs an installed unit's service the way systemd starts it, where systemd
is not running (the root of `make fresh-check`):

  run-unit.py start UNIT --log FILE --ready TEXT
      ExecStart in the background, its output in FILE; returns once the
      output holds TEXT (status 1 if the service ends first)
  run-unit.py exec UNIT -- COMMAND...
      COMMAND in the place of ExecStart, as the unit's user, with its
      environment, credentials and directories

The unit's settings are those of UNIT and of its drop-ins (UNIT.d/*.conf
under /etc/systemd/system, /run/systemd/system and /usr/lib/systemd/system,
the first of each name, in the order of their names). What it gives the
command, as systemd does: Environment= (with %d), then
EnvironmentFile=; a user of systemd's dynamic range for DynamicUser=
(the same one for every run of a unit) with no other groups; the copies of
LoadCredential= files in /run/credentials/UNIT, readable by that user alone
(CREDENTIALS_DIRECTORY); StateDirectory= and CacheDirectory= under /var/lib
and /var/cache, owned by that user; WorkingDirectory=, UMask=, standard input
from /dev/null. The unit files are read by the parser of the units' tests.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "e2e"))
# The units name the installed binary, which is the one to run here.
os.environ.setdefault("VISTREL_BIN", "/usr/bin/vistrel")

from test_daemon_unit import (command_argv, environment_file, read_unit,  # noqa: E402
                              split_prefix, unit_environment, with_drop_ins)

# systemd's range of dynamic users (61184-65519).
DYNAMIC_UIDS = (61184, 65519)
UNIT_DIRECTORIES = ("/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system")
READY_TIMEOUT = 300.0


def one(settings, key, default=None):
    values = settings.get(key, [])
    return values[-1] if values else default


def unit_user(name, settings):
    """(uid, gid) the unit's command runs as."""
    if one(settings, "Service.DynamicUser") != "yes":
        return 0, 0
    low, high = DYNAMIC_UIDS
    uid = low + zlib.crc32(name.encode()) % (high - low + 1)
    return uid, uid


def credentials(name, settings, uid):
    """The directory of the unit's credentials, made afresh."""
    directory = os.path.join("/run/credentials", name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for value in settings.get("Service.LoadCredential", []):
        credential, _, source = value.partition(":")
        target = os.path.join(directory, credential)
        shutil.copyfile(source, target)
        os.chown(target, uid, uid)
        os.chmod(target, 0o400)
    os.chown(directory, uid, uid)
    os.chmod(directory, 0o500)
    return directory


def owned_directory(path, uid):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, uid)
    os.chmod(path, 0o755)
    return path


def drop_ins(name):
    """The paths of the unit's drop-ins, in the order systemd applies them."""
    found = {}
    for directory in UNIT_DIRECTORIES:
        folder = os.path.join(directory, name + ".d")
        if os.path.isdir(folder):
            for conf in os.listdir(folder):
                if conf.endswith(".conf"):
                    found.setdefault(conf, os.path.join(folder, conf))
    return [found[conf] for conf in sorted(found)]


def prepare(unit_path):
    """(argv of ExecStart, the keyword arguments of Popen) for the unit."""
    name = os.path.basename(unit_path)
    settings = with_drop_ins(read_unit(unit_path), *map(read_unit, drop_ins(name)))
    uid, gid = unit_user(name, settings)
    creds = credentials(name, settings, uid)
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": "/",
           "CREDENTIALS_DIRECTORY": creds}
    for key, variable, parent in (("Service.StateDirectory", "STATE_DIRECTORY", "/var/lib"),
                                  ("Service.CacheDirectory", "CACHE_DIRECTORY", "/var/cache")):
        if one(settings, key):
            env[variable] = owned_directory(os.path.join(parent, one(settings, key)), uid)
    env.update({key: value.replace("%d", creds)
                for key, value in unit_environment(settings).items()})
    for value in settings.get("Service.EnvironmentFile", []):
        optional, path = value.startswith("-"), value.lstrip("-")
        if os.path.exists(path) or not optional:
            env.update(environment_file(path))
    _, command = split_prefix(one(settings, "Service.ExecStart"))
    argv = [word.replace("%d", creds) for word in command_argv(command, env)]
    kwargs = {"env": env, "cwd": one(settings, "Service.WorkingDirectory", "/"),
              "stdin": subprocess.DEVNULL, "user": uid, "group": gid, "extra_groups": [],
              "umask": int(one(settings, "Service.UMask", "0022"), 8)}
    return argv, kwargs


def start(unit_path, log_path, ready):
    argv, kwargs = prepare(unit_path)
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, **kwargs)
    deadline = time.monotonic() + READY_TIMEOUT
    while True:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        if ready in output:
            print("%s: started (process %d)" % (os.path.basename(unit_path), proc.pid))
            return 0
        if proc.poll() is not None or time.monotonic() > deadline:
            print("%s: %s before %r:\n%s" % (
                os.path.basename(unit_path),
                "ended with status %d" % proc.returncode if proc.returncode is not None
                else "no line", ready, output), file=sys.stderr)
            return 1
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="action", required=True)
    start_parser = sub.add_parser("start")
    start_parser.add_argument("unit")
    start_parser.add_argument("--log", required=True)
    start_parser.add_argument("--ready", required=True)
    exec_parser = sub.add_parser("exec")
    exec_parser.add_argument("unit")
    exec_parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    if args.action == "start":
        return start(args.unit, args.log, args.ready)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    _, kwargs = prepare(args.unit)
    return subprocess.run(command, **kwargs).returncode


if __name__ == "__main__":
    sys.exit(main())
