#!/usr/bin/env python3
"""Builds the chat client's AppImage stand-in: the runtime program (src/appimage.c) followed by
the image it unpacks, in pack_setup.py's payload layout.

  pack_appimage.py OUTPUT RUNTIME APPRUN

The image holds what the real one holds at its top: AppRun (here the chat client stand-in), the
desktop entry, the icon and its ".DirIcon" link, and the icon in the hicolor theme tree.
"""

import os
import stat
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pack_setup  # noqa: E402  (the folder is put on the path just above)
import peers  # noqa: E402

APP_ID = "xyz.chatboxapp.app"
VERSION = "1.18.4"

DESKTOP_ENTRY = f"""[Desktop Entry]
Name=Chatbox
Comment=Chat with local and online language models
Exec=AppRun %U
Terminal=false
Type=Application
Icon={APP_ID}
StartupWMClass={APP_ID}
X-AppImage-Version={VERSION}
Categories=Utility;
"""

FOLDER = stat.S_IFDIR | 0o755
FILE = stat.S_IFREG | 0o644
LINK = stat.S_IFLNK | 0o777


def image_entries(apprun):
    icon = peers.make_png(512, seed=b"chatbox")
    _, apprun_mode, apprun_data = pack_setup.program_entry(apprun)
    return [
        ("AppRun", stat.S_IFREG | apprun_mode, apprun_data),
        (f"{APP_ID}.desktop", FILE, DESKTOP_ENTRY.encode()),
        (f"{APP_ID}.png", FILE, icon),
        (".DirIcon", LINK, f"{APP_ID}.png".encode()),
        ("usr", FOLDER, b""),
        ("usr/share", FOLDER, b""),
        ("usr/share/icons", FOLDER, b""),
        ("usr/share/icons/hicolor", FOLDER, b""),
        ("usr/share/icons/hicolor/512x512", FOLDER, b""),
        ("usr/share/icons/hicolor/512x512/apps", FOLDER, b""),
        (f"usr/share/icons/hicolor/512x512/apps/{APP_ID}.png", FILE, icon),
    ]


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    pack_setup.pack_entries(argv[1], argv[2], image_entries(argv[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
