#!/usr/bin/env python3
"""TWINLINE.COM in DOSBox receives files from the host's twinline under names DOS cannot hold
as they come: each is stored under its 8.3 name, a second file of the same long name takes
~1 instead of replacing the first, the screen says under what name; an 8.3 name replaces its
file without a word; a device name is refused; and a file that does not fit on a nearly full
floppy is not stored, its temporary file gone.
    receiver_names_test.py TWINLINE DOS_BUILD_DIR

Each case is one run of TWINLINE.COM, whose script first sends a small file to the host (so
the host knows the DOS end is up) and then enters Talk; the host then sends the case's file."""

import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dosbox_rig import DosBox, RigFailure, free_port, require_dosbox  # noqa: E402
from host_end import Twinline  # noqa: E402

# (name sent, bytes, on the floppy, the file it ends up in or None, the line the DOS screen shows
# or None, the exit status of TWINLINE.COM)
CASES = [
    ("longfilename.txt", 3000, False, "LONGFILE.TXT", "Stored longfilename.txt as LONGFILE.TXT", 0),
    ("longfilename.txt", 2500, False, "LONGFI~1.TXT", "Stored longfilename.txt as LONGFI~1.TXT", 0),
    ("report.txt", 1200, False, "REPORT.TXT", None, 0),
    ("CON", 100, False, None, "Not stored: CON: the name is a device", 1),
    ("big.bin", 20000, True, None, "Not stored: big.bin: writing it failed: the disk is full", 1),
]
OLD_REPORT = b"the old report\r\n"

# A 360 KiB floppy whose one file leaves 4 clusters (4 KiB) free.
SECTOR, CLUSTER_SECTORS, FAT_SECTORS, ROOT_ENTRIES, SECTORS, MEDIA = 512, 2, 2, 112, 720, 0xFD
ROOT_AT = SECTOR * (1 + 2 * FAT_SECTORS)
USED_CLUSTERS = 350


def nearly_full_floppy():
    boot = bytearray(SECTOR)
    boot[0:11] = b"\xEB\x3C\x90MSDOS5.0"
    struct.pack_into("<HBHBHHBHHHI", boot, 11, SECTOR, CLUSTER_SECTORS, 1, 2, ROOT_ENTRIES, SECTORS, MEDIA,
                     FAT_SECTORS, 9, 2, 0)
    boot[510:512] = b"\x55\xAA"
    clusters = (SECTORS - ROOT_AT // SECTOR - ROOT_ENTRIES * 32 // SECTOR) // CLUSTER_SECTORS
    entries = [0xF00 | MEDIA, 0xFFF] + [c + 1 for c in range(2, 1 + USED_CLUSTERS)] + [0xFFF]
    entries += [0] * (clusters + 2 - len(entries) + 1)
    fat = bytearray(FAT_SECTORS * SECTOR)
    for i in range(0, len(entries) - 1, 2):  # FAT12: two entries in three bytes
        first, second = entries[i], entries[i + 1]
        at = i * 3 // 2
        fat[at:at + 3] = bytes([first & 0xFF, first >> 8 | (second & 0xF) << 4, second >> 4])
    root = bytearray(ROOT_ENTRIES * 32)
    root[0:12] = b"OLD     BIN\x20"
    struct.pack_into("<HI", root, 26, 2, USED_CLUSTERS * CLUSTER_SECTORS * SECTOR)
    image = bytearray(SECTORS * SECTOR)
    image[0:SECTOR] = boot
    image[SECTOR:SECTOR + 2 * len(fat)] = fat + fat
    image[ROOT_AT:ROOT_AT + len(root)] = root
    return bytes(image)


def floppy_names(image):
    """The names of the floppy's root directory that are in use."""
    names = []
    for at in range(ROOT_AT, ROOT_AT + ROOT_ENTRIES * 32, 32):
        if image[at] == 0:
            break
        if image[at] != 0xE5:
            names.append(image[at:at + 11].decode("cp437"))
    return names


def main():
    twinline_program, dos_build = os.path.abspath(sys.argv[1]), sys.argv[2]
    require_dosbox()
    work = tempfile.mkdtemp(prefix="dos-names-")
    failures = []
    twinline = None
    try:
        folder, host = os.path.join(work, "c"), os.path.join(work, "host")
        os.mkdir(folder)
        os.mkdir(host)
        shutil.copy(os.path.join(dos_build, "TWINLINE.COM"), folder)
        with open(os.path.join(folder, "REPORT.TXT"), "wb") as file:
            file.write(OLD_REPORT)
        with open(os.path.join(folder, "FLOPPY.IMG"), "wb") as file:
            file.write(nearly_full_floppy())
        contents = []
        commands = []
        on_floppy = False
        for index, (_, size, floppy, _, _, _) in enumerate(CASES):
            contents.append(os.urandom(size))
            with open(os.path.join(host, f"CASE{index}.BIN"), "wb") as file:
                file.write(contents[-1])
            with open(os.path.join(folder, f"KEYS{index}.TXT"), "wb") as file:
                file.write(f"Send C:\\KEYS{index}.TXT to UP{index}.TXT\r\nTalk\r\n".encode())
            if floppy and not on_floppy:
                commands += [("IMGMOUNT A C:\\FLOPPY.IMG -t floppy", None, None), ("A:", None, None)]
                on_floppy = True
            commands.append((f"C:\\TWINLINE 1 115200 < C:\\KEYS{index}.TXT", f"C:\\SCREEN{index}.TXT",
                             f"C:\\STATUS{index}.TXT"))

        port = free_port()
        with DosBox(folder, commands, ("listen", port), time_limit=240) as box:
            box.wait_listening(port)
            twinline = Twinline(twinline_program, host, f"tcp:127.0.0.1:{port}", {})
            prompts = 1
            twinline.wait_for_prompt(prompts)
            for index, (name, _, _, _, _, _) in enumerate(CASES):
                # The DOS end's first file shows it is up; its Talk takes up the announcement.
                twinline.type("Talk")
                prompts += 1
                twinline.wait_for_prompt(prompts)
                if not os.path.exists(os.path.join(host, f"UP{index}.TXT")):
                    raise RigFailure(f"case {index}: the DOS end's first file did not come")
                twinline.type(f"Send CASE{index}.BIN to {name}")
                prompts += 1
                twinline.wait_for_prompt(prompts)
            twinline.finish()
            box.wait()

            for index, (name, _, floppy, stored, line, status) in enumerate(CASES):
                screen = (box.read(f"SCREEN{index}.TXT") or "").splitlines()
                what = f"case {index} ({name})"
                if box.status(f"STATUS{index}.TXT") != status:
                    failures.append(f"{what}: TWINLINE.COM ended with {box.status(f'STATUS{index}.TXT')}, "
                                    f"not {status}")
                if line is not None and line not in screen:
                    failures.append(f"{what}: the DOS screen has no line {line!r}")
                said = [row for row in screen if row.startswith("Stored ")]
                if line is None and said:
                    failures.append(f"{what}: the DOS screen says {said}, though the name was kept")
                if stored is not None:
                    path = os.path.join(folder, stored)
                    data = open(path, "rb").read() if os.path.exists(path) else None
                    if data != contents[index]:
                        failures.append(f"{what}: {stored} is not the file sent")
                print(f"-- {what}", *screen, sep="\n")
            names = set(os.listdir(folder))
            for unwanted in ("CON", "LONGFI~2.TXT", "TWLN00.$$$"):
                if unwanted in names:
                    failures.append(f"{unwanted} was made")
            with open(os.path.join(folder, "FLOPPY.IMG"), "rb") as file:
                left = floppy_names(file.read())
            if left != ["OLD     BIN"]:
                failures.append(f"the floppy holds {left}, not its old file alone")
    except RigFailure as failure:
        failures.append(str(failure))
    finally:
        if twinline is not None:
            twinline.stop()
            if failures:
                print("twinline's transcript:\n" + twinline.output()[-3000:] + twinline.errors(), file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
