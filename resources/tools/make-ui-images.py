#!/usr/bin/env python3
"""Writes the page images of resources/ui/images: simple drawings of our own, in the product's red.
Run from the repository root; the files it writes are kept in the tree."""
import os, struct, zlib

OUT = "resources/ui/images"
RED, DARK, GREY, LIGHT = "#b3261e", "#33404d", "#8a949e", "#d5dade"


def svg(name, w, h, body):
    with open(os.path.join(OUT, name), "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">%s</svg>\n'
                % (w, h, w, h, body))


def png(name, w, h, pixel):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def hexrgb(c, a=255):
    return (int(c[1:3], 16), int(c[3:5], 16), int(c[5:7], 16), a)


# Arrows, borders, buttons, check boxes.
svg("arrow-red-left.svg", 16, 16, '<path d="M10 3L5 8l5 5" fill="none" stroke="%s" stroke-width="2"/>' % RED)
svg("arrow-white-left.svg", 16, 16, '<path d="M10 3L5 8l5 5" fill="none" stroke="#ffffff" stroke-width="2"/>')
svg("border-grey.svg", 8, 8, '<rect x="0.5" y="0.5" width="7" height="7" fill="none" stroke="%s"/>' % LIGHT)
svg("browse-btn.svg", 24, 24, '<rect x="0.5" y="0.5" width="23" height="23" rx="3" fill="#ffffff" stroke="%s"/>'
    '<path d="M5 8h5l2 2h7v8H5z" fill="none" stroke="%s" stroke-width="1.5"/>' % (LIGHT, DARK))
svg("checkbox-default.svg", 16, 16, '<rect x="0.5" y="0.5" width="15" height="15" rx="2" fill="#ffffff" stroke="%s"/>' % GREY)
svg("checkbox-checked.svg", 16, 16, '<rect x="0.5" y="0.5" width="15" height="15" rx="2" fill="%s" stroke="%s"/>'
    '<path d="M3.5 8.5l3 3 6-7" fill="none" stroke="#ffffff" stroke-width="2"/>' % (RED, RED))
svg("checkbox-mixed.svg", 16, 16, '<rect x="0.5" y="0.5" width="15" height="15" rx="2" fill="#ffffff" stroke="%s"/>'
    '<rect x="4" y="4" width="8" height="8" fill="%s"/>' % (RED, RED))
svg("triangle.svg", 10, 10, '<path d="M3 1l5 4-5 4z" fill="%s"/>' % DARK)
svg("triangle-rotate.svg", 10, 10, '<path d="M1 3l4 5 4-5z" fill="%s"/>' % DARK)
svg("disk-usage.svg", 32, 32, '<rect x="3" y="8" width="26" height="16" rx="3" fill="none" stroke="%s" stroke-width="2"/>'
    '<rect x="6" y="17" width="14" height="4" fill="%s"/><circle cx="24" cy="19" r="1.5" fill="%s"/>' % (DARK, RED, DARK))
svg("proxy.svg", 32, 32, '<circle cx="8" cy="16" r="4" fill="%s"/><circle cx="24" cy="8" r="4" fill="%s"/>'
    '<circle cx="24" cy="24" r="4" fill="%s"/><path d="M11 14l9-4M11 18l9 4" stroke="%s" stroke-width="2"/>'
    % (RED, DARK, DARK, GREY))

# The product marks: the current one, the one before it, the round badge.
svg("logo-old.svg", 52, 52, '<rect x="2" y="2" width="48" height="48" rx="6" fill="%s"/>'
    '<path d="M16 12h14l8 8v20H16z" fill="#ffffff"/><path d="M30 12v8h8" fill="none" stroke="%s" stroke-width="2"/>' % (GREY, GREY))
svg("tarn.svg", 48, 48, '<circle cx="24" cy="24" r="22" fill="%s"/>'
    '<path d="M12 30c4-6 8-6 12 0s8 6 12 0" fill="none" stroke="#ffffff" stroke-width="3"/>'
    '<path d="M12 22c4-6 8-6 12 0s8 6 12 0" fill="none" stroke="#ffffff" stroke-width="3" opacity="0.6"/>' % RED)
svg("welcome-img.svg", 200, 140, '<rect x="40" y="10" width="90" height="120" rx="6" fill="#ffffff" stroke="%s" stroke-width="2"/>'
    '<path d="M55 35h60M55 50h60M55 65h40M55 80h60M55 95h30" stroke="%s" stroke-width="4"/>'
    '<circle cx="140" cy="100" r="30" fill="%s"/><path d="M126 100l10 10 18-20" fill="none" stroke="#ffffff" stroke-width="6"/>'
    % (LIGHT, LIGHT, RED))

# The three operations of an installed product, each plain and chosen.
OPS = {
    "modify": '<path d="M8 24l12-12 4 4-12 12H8z" fill="none" stroke="{c}" stroke-width="2"/><path d="M18 14l4 4" stroke="{c}" stroke-width="2"/>',
    "repair": '<path d="M22 8a6 6 0 0 0-7 8L8 23l3 3 7-7a6 6 0 0 0 8-7l-4 4-3-1-1-3z" fill="none" stroke="{c}" stroke-width="2"/>',
    "remove": '<path d="M10 11h14l-1 16H11z M8 11h18 M14 11V8h6v3" fill="none" stroke="{c}" stroke-width="2"/>',
}
for op, body in OPS.items():
    svg(op + "-normal.svg", 34, 34, '<circle cx="17" cy="17" r="16" fill="#ffffff" stroke="%s"/>' % LIGHT
        + body.format(c=GREY))
    svg(op + "-checked.svg", 34, 34, '<circle cx="17" cy="17" r="16" fill="%s"/>' % RED + body.format(c="#ffffff"))


# The programs an option adds to: generic marks of our own, one colour each.
def globe(colour, accent):
    return ('<circle cx="12" cy="12" r="10" fill="%s"/><ellipse cx="12" cy="12" rx="4.5" ry="10" fill="none" stroke="#ffffff" stroke-width="1.4"/>'
            '<path d="M2.5 9h19M2.5 15h19" stroke="#ffffff" stroke-width="1.4"/><circle cx="18" cy="18" r="4" fill="%s" stroke="#ffffff"/>'
            % (colour, accent))


svg("chrome-logo.svg", 24, 24, globe("#3b7dd8", "#f2b90c"))
svg("firefox.svg", 24, 24, globe("#e8742c", "#6b3fa0"))
svg("microsoft-edge.svg", 24, 24, globe("#138a8a", "#3b7dd8"))
svg("microsoft-explorer.svg", 24, 24, globe("#2b6cb0", "#8a949e"))


def sheet(colour, inner):
    return ('<rect x="3" y="2" width="18" height="20" rx="2" fill="%s"/>' % colour
            + '<rect x="5" y="4" width="14" height="16" fill="#ffffff"/>' + inner.format(c=colour))


svg("microsoft-w.svg", 24, 24, sheet("#2a5caa", '<path d="M7 8h10M7 11h10M7 14h10M7 17h6" stroke="{c}" stroke-width="1.4"/>'))
svg("microsoft-e.svg", 24, 24, sheet("#217346", '<path d="M5 8h14M5 12h14M5 16h14M10 4v16M15 4v16" stroke="{c}" stroke-width="1"/>'))
svg("microsoft-pp.svg", 24, 24, sheet("#c4532a", '<circle cx="12" cy="12" r="4.5" fill="{c}"/><path d="M12 12V7.5A4.5 4.5 0 0 1 16.5 12z" fill="#ffffff"/>'))
svg("microsoft-pab.svg", 24, 24, sheet("#077568", '<rect x="7" y="7" width="5" height="5" fill="{c}"/><path d="M13 8h4M13 11h4M7 15h10M7 18h10" stroke="{c}" stroke-width="1.4"/>'))
svg("microsoft-out.svg", 24, 24, '<rect x="2" y="5" width="20" height="14" rx="2" fill="#1f6fc0"/>'
    '<path d="M3 6l9 7 9-7" fill="none" stroke="#ffffff" stroke-width="1.6"/>')


# Pictures: the installer box, the loader ring, the offer on the uninstall page.
def installer(x, y):
    r = hexrgb(RED)
    if 8 <= x < 56 and 14 <= y < 58:
        if 26 <= x < 38 and 30 <= y < 46:
            return (255, 255, 255, 255)
        if 22 <= x < 42 and 46 <= y < 50 and abs(x - 32) <= 50 - y:
            return (255, 255, 255, 255)
        return r
    if 4 <= x < 60 and 6 <= y < 14:
        return hexrgb(DARK)
    return (0, 0, 0, 0)


png("installer.png", 64, 64, installer)

import math


def loader(x, y):
    dx, dy = x - 109.5, y - 109.5
    d = math.hypot(dx, dy)
    if 90 <= d <= 104:
        angle = (math.atan2(dy, dx) + math.pi) / (2 * math.pi)
        c = hexrgb(RED)
        return (c[0], c[1], c[2], int(40 + 215 * angle))
    return (0, 0, 0, 0)


png("loader-220.png", 220, 220, loader)


def offer(x, y):
    if y < 8 or y >= 112 or x < 8 or x >= 192:
        return (0, 0, 0, 0)
    if 20 <= y < 28 and 24 <= x < 150:
        return hexrgb(DARK)
    if y in range(40, 44) and 24 <= x < 170 or y in range(52, 56) and 24 <= x < 130:
        return hexrgb(GREY)
    if 76 <= y < 100 and 24 <= x < 96:
        return hexrgb(RED)
    return hexrgb("#f4f5f7")


png("uninstall-offer.png", 200, 120, offer)

# The vertical scroll bar: track, thumb at rest, under the pointer, held.
png("scroll-identity/sb-scroll-back.png", 8, 16, lambda x, y: hexrgb("#eef0f2"))
for name, colour in (("sb-v-scroll-bg", "#c2c8ce"), ("sb-v-scroll-bg-hover", "#9aa3ab"), ("sb-v-scroll-bg-press", "#6d7782")):
    png("scroll-identity/%s.png" % name, 8, 16,
        lambda x, y, c=colour: hexrgb(c) if 1 <= x < 7 else (0, 0, 0, 0))
