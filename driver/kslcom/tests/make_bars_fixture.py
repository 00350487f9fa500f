#!/usr/bin/env python3
"""Writes bars_fixture.inc: a 16 x 2 colour-bar picture in every format the
converters handle, computed here independently of the library from the
pixel layouts and colour rules. The build runs it into the build tree."""
import math
import sys

W, H = 16, 2
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
# Two pixels per bar; the lower row runs the bars backwards.
ROWS = [[BARS[x // 2] for x in range(W)], [BARS[7 - x // 2] for x in range(W)]]
PIX = [p for row in ROWS for p in row]


def rgb_y(r, g, b):
    return (66 * r + 129 * g + 25 * b + 4224) >> 8


def rgb_u(r, g, b):
    return (-37 * r - 73 * g + 112 * b + 32896) >> 8


def rgb_v(r, g, b):
    return (112 * r - 93 * g - 17 * b + 32896) >> 8


def rnd(x):
    return math.floor(x + 0.5)


def clamp(v, lo=0, hi=255):
    return max(lo, min(hi, v))


def yuv_rgb(y, u, v):
    yc = min(255, rnd(1.164 * (clamp(y, 16, 235) - 16)))
    uc, vc = clamp(u, 16, 239) - 128, clamp(v, 16, 239) - 128
    r = clamp(yc + rnd(1.596 * vc))
    g = clamp(yc + rnd(-0.391 * uc) + rnd(-0.813 * vc))
    b = clamp(yc + rnd(2.018 * uc))
    return r, g, b


def expand5(i):
    return (i << 3) + (i >> 2)


def expand6(i):
    return (i << 2) + (i >> 4)


def pack16(hi, g, lo):
    return ((hi >> 3) << 11) + ((g >> 2) << 5) + (lo >> 3)


def le16(words):
    out = []
    for w in words:
        out += [w & 0xFF, w >> 8]
    return out


def rgb8(r, g, b):
    return (r & 0xC0) + ((g >> 2) & 0x38) + (b >> 5)


def rgb4(r, g, b):
    return ((b >> 4) & 8) + ((g >> 5) & 6) + (r >> 7)


def nibbles(vals):
    return [(vals[i] << 4) | vals[i + 1] for i in range(0, len(vals), 2)]


def pal8(i):
    lv = lambda k: (k << 5) + (k << 2) + (k >> 1)
    return 85 * (i >> 6), lv((i >> 3) & 7), lv(i & 7)


def pal4(i):
    return 255 if i & 1 else 0, 85 * ((i >> 1) & 3), 255 if i & 8 else 0


def packed422(pix, order):
    out = []
    for i in range(0, len(pix), 2):
        p0, p1 = pix[i], pix[i + 1]
        y0, y1, u, v = rgb_y(*p0), rgb_y(*p1), rgb_u(*p0), rgb_v(*p0)
        out += [y0, u, y1, v] if order == "yuy2" else [u, y0, v, y1]
    return out


def planar_from_rgb(kind):
    y = [rgb_y(*p) for p in PIX]
    u = [rgb_u(*ROWS[2 * j][2 * k]) for j in range(H // 2) for k in range(W // 2)]
    v = [rgb_v(*ROWS[2 * j][2 * k]) for j in range(H // 2) for k in range(W // 2)]
    if kind == "i420":
        return y + u + v
    if kind == "yv12":
        return y + v + u
    return y + [c for pair in zip(u, v) for c in pair]


def yuy2_to_planar(yuy2, kind, average):
    y, u, v = [], [], []
    for row in range(H):
        line = yuy2[row * 2 * W:(row + 1) * 2 * W]
        y += [line[i] for i in range(0, len(line), 2)]
    for j in range(H // 2):
        a = yuy2[2 * j * 2 * W:(2 * j + 1) * 2 * W]
        b = yuy2[(2 * j + 1) * 2 * W:(2 * j + 2) * 2 * W]
        for k in range(W // 2):
            ua, va, ub, vb = a[4 * k + 1], a[4 * k + 3], b[4 * k + 1], b[4 * k + 3]
            u.append((ua + ub) >> 1 if average else ua)
            v.append((va + vb) >> 1 if average else va)
    if kind == "i420":
        return y + u + v
    if kind == "yv12":
        return y + v + u
    return y + [c for pair in zip(u, v) for c in pair]


def yuy2_to_rgb(yuy2):
    out = []
    for i in range(0, len(yuy2), 4):
        y0, u, y1, v = yuy2[i:i + 4]
        out += [yuv_rgb(y0, u, v), yuv_rgb(y1, u, v)]
    return out


def planar_to_rgb(i420):
    y, u, v = i420[:W * H], i420[W * H:W * H + W * H // 4], i420[W * H + W * H // 4:]
    out = [None] * (W * H)
    for row in range(H):
        for x in range(W):
            c = (row // 2) * (W // 2) + x // 2
            out[row * W + x] = yuv_rgb(y[row * W + x], u[c], v[c])
    return out


def bgr(pix):
    return [c for p in pix for c in (p[2], p[1], p[0])]


def rgb(pix):
    return [c for p in pix for c in p]


def bgr16_yuv(p):
    r, g, b = expand5(p & 31), expand6((p >> 5) & 63), expand5(p >> 11)
    y = int(0.257 * r + 0.504 * g + 0.098 * b + 16)
    u = int(-0.148 * r - 0.291 * g + 0.439 * b + 128)
    v = int(0.439 * r - 0.368 * g - 0.071 * b + 128)
    return y, u, v


def main():
    f = {}
    f["RGB24"] = rgb(PIX)
    f["BGR24"] = bgr(PIX)
    f["ARGB32"] = [c for p in PIX for c in (255,) + p]
    f["RGB16"] = le16([pack16(r, g, b) for r, g, b in PIX])
    f["BGR16"] = le16([pack16(b, g, r) for r, g, b in PIX])
    f["RGB8"] = [rgb8(*p) for p in PIX]
    f["RGB4"] = nibbles([rgb4(*p) for p in PIX])
    f["Y8"] = [rgb_y(*p) for p in PIX]
    f["YUY2"] = packed422(PIX, "yuy2")
    f["2VUY"] = packed422(PIX, "2vuy")
    for k in ("I420", "YV12", "NV12"):
        f[k] = planar_from_rgb(k.lower())

    # Paths out of YUV (the sources are the fixtures above).
    yuy2_pix = yuy2_to_rgb(f["YUY2"])
    f["YUY2_BGR24"] = bgr(yuy2_pix)
    f["YUY2_RGB16"] = le16([pack16(r, g, b) for r, g, b in yuy2_pix])
    f["YUY2_BGR16"] = le16([pack16(b, g, r) for r, g, b in yuy2_pix])
    f["YUY2_RGB8"] = [rgb8(*p) for p in yuy2_pix]
    f["YUY2_RGB4"] = nibbles([rgb4(*p) for p in yuy2_pix])
    for k in ("I420", "YV12", "NV12"):
        f["YUY2_" + k] = yuy2_to_planar(f["YUY2"], k.lower(), False)
        f["YUY2_" + k + "_AVG"] = yuy2_to_planar(f["YUY2"], k.lower(), True)
    i420_pix = planar_to_rgb(f["I420"])
    f["I420_BGR24"] = bgr(i420_pix)
    f["I420_RGB24"] = rgb(i420_pix)
    f["I420_RGB16"] = le16([pack16(r, g, b) for r, g, b in i420_pix])
    f["I420_RGB8"] = [rgb8(*p) for p in i420_pix]
    f["Y8_RGB24"] = [c for y in f["Y8"] for c in (y, y, y)]
    f["RGB16_BGR24"] = bgr([(expand5(w >> 11), expand6((w >> 5) & 63), expand5(w & 31))
                            for w in [pack16(r, g, b) for r, g, b in PIX]])
    bgr16_words = [pack16(b, g, r) for r, g, b in PIX]
    f["BGR16_BGR24"] = bgr([(expand5(w & 31), expand6((w >> 5) & 63), expand5(w >> 11))
                            for w in bgr16_words])
    out = []
    for i in range(0, len(bgr16_words), 2):
        y0, u, _ = bgr16_yuv(bgr16_words[i])
        y1 = bgr16_yuv(bgr16_words[i + 1])[0]
        v = bgr16_yuv(bgr16_words[i])[2]
        out += [y0, u, y1, v]
    f["BGR16_YUY2"] = out
    f["RGB8_BGR24"] = bgr([pal8(b) for b in f["RGB8"]])
    f["RGB4_BGR24"] = bgr([pal4(n) for b in f["RGB4"] for n in (b >> 4, b & 15)])

    path = sys.argv[1] if len(sys.argv) > 1 else "bars_fixture.inc"
    with open(path, "w") as out_file:
        out_file.write("// Generated by make_bars_fixture.py: a 16 x 2 colour-bar picture.\n")
        for name, data in f.items():
            ident = "k" + name.replace("2VUY", "Vuy2").replace("_", "")
            body = ", ".join(str(b) for b in data)
            # Plain arrays: braced lists of vectors at namespace scope make
            # AddressSanitizer builds of the test very slow to compile.
            out_file.write(f"static const uint8_t {ident}Bytes[] = {{{body}}};\n"
                           f"static const std::vector<uint8_t> {ident}({ident}Bytes, "
                           f"{ident}Bytes + sizeof {ident}Bytes);\n")


if __name__ == "__main__":
    main()
