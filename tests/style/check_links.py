#!/usr/bin/env python3
"""Fails when a relative link or image of README.md or docs/*.md names a file that is not there,
or a #heading that the named page lacks, and names each such link.

    check_links.py <repository root>
"""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def Anchors(page):
    """The anchors a page's headings get, made as the usual renderers make them."""
    anchors = set()
    in_code = False
    for line in page.read_text(encoding="utf-8").splitlines():
        if FENCE.match(line):
            in_code = not in_code
        elif not in_code and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            title = re.sub(r"[^\w\- ]", "", title)
            anchors.add(title.replace(" ", "-"))
    return anchors


def Links(page):
    in_code = False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            in_code = not in_code
            continue
        if in_code:
            continue
        line = re.sub(r"`[^`]*`", "", line)  # code spans hold no links
        for target in LINK.findall(line):
            yield number, target


def Broken(root):
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    for page in pages:
        for number, target in Links(page):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto: and the like are not checked
            path, _, anchor = target.partition("#")
            named = (page.parent / path).resolve() if path else page
            if not named.exists():
                yield f"{page.relative_to(root)}:{number}: {target}: no such file"
            elif anchor and named.suffix == ".md" and anchor not in Anchors(named):
                yield f"{page.relative_to(root)}:{number}: {target}: no such heading"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    broken = list(Broken(root))
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} broken links")
        return 1
    print("every relative link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
