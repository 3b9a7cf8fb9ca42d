"""The Windows installer under Wine, silent both ways: `setup.exe /S` puts the
program under Program Files, makes it the service `local-server` started
with Windows (its image path quoted, for the space in "Program Files") and
starts it, so HTTPS answers on 443; run again, it replaces the running
program; run with another folder (/D=), the service runs the program from
there and the old folder is gone, and a later run without /D= stays there;
`uninstall.exe /S` stops and removes the service and the program's folder,
with the old image a self-update leaves, and leaves the data folder as it
was.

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
MOVED = r"C:\Tulko-Outra"  # /D= takes no quotes, so no blank
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tulko"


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


def image_path(folder):
    return '"' + folder + r'\local-server.exe"'


def installs_and_uninstalls(setup):
    prefix = os.environ["WINEPREFIX"]
    program_folder = unix_path(prefix, FOLDER)
    moved_folder = unix_path(prefix, MOVED)
    for folder in (program_folder, moved_folder):
        shutil.rmtree(folder, ignore_errors=True)
    # A run that failed may have left an install behind, whose folder the
    # installer would go back to.
    wine("reg", "delete", UNINSTALL_KEY, "/f", check=False)
    with service_session(prefix) as folders:
        try:
            wine(windows_path(setup), "/S")
            check(os.path.isfile(os.path.join(program_folder, "local-server.exe")), "the program installed")
            check(os.path.isfile(os.path.join(program_folder, "uninstall.exe")), "the uninstaller installed")
            eq(service_value("ImagePath"), image_path(FOLDER), "the service's image path")
            eq(service_value("Start"), "0x2", "automatic start")
            wait_until(lambda: answers() is not None, "HTTPS from the installed service", START_WITHIN)

            # Again over the running service: the old image is renamed away
            # and removed by the new program when it starts.
            wine(windows_path(setup), "/S")
            wait_until(lambda: not os.path.exists(os.path.join(program_folder, "local-server.exe.novo")),
                       "the old image removed by the new program", START_WITHIN)
            wait_until(lambda: answers() is not None, "HTTPS after the second install", START_WITHIN)

            # Into another folder over the installed service: the service
            # runs the new program (the old one is gone, so the answer is
            # the new one's) and nothing is left in the old folder.
            wine(windows_path(setup), "/S", "/D=" + MOVED)
            eq(service_value("ImagePath"), image_path(MOVED), "the service's image path after the move")
            check(os.path.isfile(os.path.join(moved_folder, "local-server.exe")), "the program in the new folder")
            wait_until(lambda: not os.path.exists(program_folder), "the old folder removed", 60)
            wait_until(lambda: answers() is not None, "HTTPS from the moved program", START_WITHIN)

            # Without /D= an upgrade goes where the program is.
            wine(windows_path(setup), "/S")
            eq(service_value("ImagePath"), image_path(MOVED), "the service's image path after an upgrade")
            check(not os.path.exists(program_folder), "nothing installed in the default folder")
            wait_until(lambda: answers() is not None, "HTTPS after the upgrade in place", START_WITHIN)

            # What a self-update leaves beside the program.
            shutil.copyfile(os.path.join(moved_folder, "local-server.exe"),
                            os.path.join(moved_folder, "local-server.exe.anterior"))

            # The uninstaller copies itself away and runs from there, so its
            # first process ends before the work is done.
            wine(MOVED + r"\uninstall.exe", "/S")
            wait_until(lambda: not os.path.exists(moved_folder), "the program's folder removed", 60)
            wait_until(lambda: service_value("Start") is None, "the service deleted", 30)
            check(answers() is None, "no HTTPS after the uninstall")
            data = used_folder(folders)
            for name in ("tulko.db", "log.bin"):
                check(os.path.isfile(os.path.join(data, name)), f"{name} kept in the data folder")
        finally:
            for folder in (program_folder, moved_folder):
                shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    run_test("installer", lambda: installs_and_uninstalls(sys.argv[1]))
