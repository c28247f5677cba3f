#!/usr/bin/env python3
"""Compiles the translation catalogues vqk/locales/*.ts to the .qm files the
application loads, with the Qt binding's own pyside6-lrelease (the one beside
this interpreter, else the one on PATH).

Usage: python tools/release-translations.py [output-folder]   (default: vqk/locales)
"""
import shutil
import subprocess
import sys
from pathlib import Path

LOCALES = Path(__file__).resolve().parent.parent / "vqk" / "locales"


def lrelease() -> str:
    beside = Path(sys.executable).with_name("pyside6-lrelease")
    found = str(beside) if beside.exists() else shutil.which("pyside6-lrelease")
    if not found:
        sys.exit("pyside6-lrelease not found: install PySide6 into this interpreter's environment")
    return found


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else LOCALES
    out.mkdir(parents=True, exist_ok=True)
    tool = lrelease()
    for ts in sorted(LOCALES.glob("*.ts")):
        qm = out / ts.with_suffix(".qm").name
        subprocess.run([tool, "-silent", "-fail-on-unfinished", str(ts), "-qm", str(qm)], check=True)
        print(qm)


if __name__ == "__main__":
    main()
