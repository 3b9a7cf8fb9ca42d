"""The Windows program as the service `local-server` under Wine's service
manager: created with `sc create` and started with `sc start`, it answers
HTTPS on 443; `sc stop` stops it with the exit reason `desligado`, its next
start logs "reinício: serviço parado"; then it is removed.

    /usr/bin/python3 service.py PROGRAM.exe

Run by hand, not by scripts/test (under Wine 8 the service sometimes gets
no HTTPS answer in time): inside a private network namespace, with
WINEPREFIX set to a prefix whose wineserver is already running, as
scripts/test --windows sets them up. Wine ends
services shortly after the prefix's last ordinary program exits, so an idle
cmd.exe is kept running meanwhile.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import server as srv  # noqa: E402
from program import wait_until  # noqa: E402

NAME = "local-server"
START_WITHIN = 90


def wine(*args, check=True):
    r = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"wine {' '.join(args)}: {r.returncode} {r.stdout!r} {r.stderr[-500:]!r}")
    return r


def start_service():
    # A service just created may not be found by its name for a moment.
    for _ in range(10):
        r = wine("sc", "start", NAME, check=False)
        if r.returncode == 0:
            return
        time.sleep(1)
    raise AssertionError(f"net start {NAME}: {r.returncode} {r.stdout!r}")


def answers():
    try:
        status, _ = srv.Api(timeout=5).req("GET", "/favicon.ico")
        return status
    except OSError:
        return None


def data_folders(prefix):
    # A service sees %ProgramData% as C:\users\Public under Wine; the known
    # folder is C:\ProgramData. The records go to both, so either is ready.
    return [os.path.join(prefix, "drive_c", "users", "Public", "Tulko"),
            os.path.join(prefix, "drive_c", "ProgramData", "Tulko")]


def main():
    exe = os.path.abspath(sys.argv[1])
    prefix = os.environ["WINEPREFIX"]
    work, data = srv.make_data_folder()
    folders = data_folders(prefix)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(data, folder)
    keeper = subprocess.Popen(["wine", "cmd.exe"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    failures = 0
    created = False
    try:
        wine("sc", "create", NAME, "binPath=", "Z:" + exe.replace("/", "\\"))
        created = True
        start_service()
        wait_until(lambda: answers() is not None, "HTTPS from the service", START_WITHIN)

        wine("sc", "stop", NAME)
        wait_until(lambda: answers() is None, "the service stopped", 30)
        used = [f for f in folders if os.path.exists(os.path.join(f, "saida"))]
        if not used:
            raise AssertionError("no saida after the stop")
        with open(os.path.join(used[0], "saida"), "rb") as f:
            if f.read() != b"desligado":
                raise AssertionError("saida is not desligado")

        start_service()
        wait_until(lambda: answers() is not None, "HTTPS from the service's second start", START_WITHIN)
        wine("sc", "stop", NAME)
        wait_until(lambda: answers() is None, "the second stop", 30)

        def reinicio_logged():
            path = os.path.join(used[0], "log.bin")
            with open(path, "rb") as f:
                return "reinício: serviço parado".encode() in f.read()
        wait_until(reinicio_logged, "\"reinício: serviço parado\" in log.bin", 10)
        print("windows service: ok")
    except (AssertionError, subprocess.TimeoutExpired) as e:
        failures = 1
        print(f"windows service: FAILED: {e}", file=sys.stderr)
    finally:
        if created:
            wine("sc", "stop", NAME, check=False)
            wine("sc", "delete", NAME, check=False)
        keeper.stdin.close()
        try:
            keeper.wait(10)
        except subprocess.TimeoutExpired:
            keeper.kill()
            keeper.wait()
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        srv.remove(work)
    sys.exit(failures)


if __name__ == "__main__":
    main()
