"""The Windows installer under Wine, silent both ways: `setup.exe /S` puts the
program under Program Files, makes it the service `local-server` started
with Windows (its image path quoted, for the space in "Program Files") and
starts it, so HTTPS answers on 443; run again, it replaces the running
program; `uninstall.exe /S` stops and removes the service and the program's
folder and leaves the data folder as it was.

    /usr/bin/python3 installer.py SETUP.exe

Runs as service.py does (the prefix booted once, in a private network
namespace). Wine's sc keeps no failure actions and its netsh does nothing,
so the restart after a failure and the firewall rules are not seen here.
"""

import os
import shutil
import sys

from service import (NAME, START_WITHIN, answers, run_test, service_session, used_folder, wait_until, wine,
                     windows_path)
from api_scenarios import check, eq  # noqa: E402  (on the path service.py sets)

FOLDER = r"C:\Program Files\Tulko"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME


def unix_path(prefix, windows_path):
    return os.path.join(prefix, "drive_c", *windows_path[3:].split("\\"))


def service_value(name):
    """A value of the service's registry key as reg prints it, or None."""
    r = wine("reg", "query", SERVICE_KEY, "/v", name, check=False)
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[0] == name:
            return parts[2].strip()
    return None


def installs_and_uninstalls(setup):
    prefix = os.environ["WINEPREFIX"]
    program_folder = unix_path(prefix, FOLDER)
    shutil.rmtree(program_folder, ignore_errors=True)
    with service_session(prefix) as folders:
        try:
            wine(windows_path(setup), "/S")
            check(os.path.isfile(os.path.join(program_folder, "local-server.exe")), "the program installed")
            check(os.path.isfile(os.path.join(program_folder, "uninstall.exe")), "the uninstaller installed")
            eq(service_value("ImagePath"), '"' + FOLDER + r'\local-server.exe"', "the service's image path")
            eq(service_value("Start"), "0x2", "automatic start")
            wait_until(lambda: answers() is not None, "HTTPS from the installed service", START_WITHIN)

            # Again over the running service: the old image is renamed away
            # and removed by the new program when it starts.
            wine(windows_path(setup), "/S")
            wait_until(lambda: not os.path.exists(os.path.join(program_folder, "local-server.exe.novo")),
                       "the old image removed by the new program", START_WITHIN)
            wait_until(lambda: answers() is not None, "HTTPS after the second install", START_WITHIN)

            # The uninstaller copies itself away and runs from there, so its
            # first process ends before the work is done.
            wine(FOLDER + r"\uninstall.exe", "/S")
            wait_until(lambda: not os.path.exists(program_folder), "the program's folder removed", 60)
            wait_until(lambda: service_value("Start") is None, "the service deleted", 30)
            check(answers() is None, "no HTTPS after the uninstall")
            data = used_folder(folders)
            for name in ("tulko.db", "log.bin"):
                check(os.path.isfile(os.path.join(data, name)), f"{name} kept in the data folder")
        finally:
            shutil.rmtree(program_folder, ignore_errors=True)


if __name__ == "__main__":
    run_test("installer", lambda: installs_and_uninstalls(sys.argv[1]))
