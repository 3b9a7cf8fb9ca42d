"""The Windows program as the service `local-server` under Wine's service
manager: created with `sc create` and started with `sc start`, it answers
HTTPS on 443; `sc stop` stops it with the exit reason `desligado`, its next
start logs "reinício: serviço parado"; then it is removed.

    /usr/bin/python3 service.py PROGRAM.exe

Runs inside a private network namespace, with WINEPREFIX set to a prefix
whose wineserver is already running and booted once (scripts/test
--windows): a second boot would start a second services.exe, and each
would know only the services made through it. Wine ends services shortly
after the prefix's last ordinary program exits, so an idle cmd.exe is kept
running meanwhile.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "release"))
import server as srv  # noqa: E402
from program import wait_until  # noqa: E402

NAME = "local-server"
START_WITHIN = 90


def wine(*args, check=True):
    # The output goes to files, not pipes: a program that starts the
    # prefix's explorer.exe hands it the pipes, and a pipe would then stay
    # open, with the call waiting on it, as long as the prefix runs.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        r = subprocess.run(["wine", *args], stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
        out.seek(0)
        err.seek(0)
        r.stdout, r.stderr = out.read(), err.read()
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
    raise AssertionError(f"sc start {NAME}: {r.returncode} {r.stdout!r}")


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


@contextlib.contextmanager
def service_session(prefix):
    """A fresh data folder where the service looks for it, an idle cmd.exe
    that keeps the prefix's services alive, and no service `local-server`
    before or after (a run that died may have left one). Yields the data
    folders."""
    wine("sc", "delete", NAME, check=False)
    work, data = srv.make_data_folder()
    folders = data_folders(prefix)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(data, folder)
    keeper = subprocess.Popen(["wine", "cmd.exe"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        yield folders
    finally:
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


def used_folder(folders):
    """The data folder the service wrote its exit reason to."""
    used = [f for f in folders if os.path.exists(os.path.join(f, "saida"))]
    if not used:
        raise AssertionError("no saida after the stop")
    return used[0]


def windows_path(path):
    """A path of this machine as Wine's programs name it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_test(name, body):
    """Runs body(), prints "windows NAME: ok" or why it failed, and exits
    with 0 or 1."""
    try:
        body()
    except (AssertionError, subprocess.TimeoutExpired) as e:
        print(f"windows {name}: FAILED: {e}", file=sys.stderr)
        sys.exit(1)
    print(f"windows {name}: ok")


def stops_and_restarts(exe):
    with service_session(os.environ["WINEPREFIX"]) as folders:
        wine("sc", "create", NAME, "binPath=", windows_path(exe))
        start_service()
        wait_until(lambda: answers() is not None, "HTTPS from the service", START_WITHIN)

        wine("sc", "stop", NAME)
        wait_until(lambda: answers() is None, "the service stopped", 30)
        used = used_folder(folders)
        with open(os.path.join(used, "saida"), "rb") as f:
            if f.read() != b"desligado":
                raise AssertionError("saida is not desligado")

        start_service()
        wait_until(lambda: answers() is not None, "HTTPS from the service's second start", START_WITHIN)
        wine("sc", "stop", NAME)
        wait_until(lambda: answers() is None, "the second stop", 30)

        def reinicio_logged():
            with open(os.path.join(used, "log.bin"), "rb") as f:
                return "reinício: serviço parado".encode() in f.read()
        wait_until(reinicio_logged, "\"reinício: serviço parado\" in log.bin", 10)


if __name__ == "__main__":
    run_test("service", lambda: stops_and_restarts(sys.argv[1]))
