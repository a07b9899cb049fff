"""Small charts as inline SVG, for the report's page: a plot area with
value-to-pixel scales, nice ticks, lines, bands, bars and labels. The
picture scales with the page (a viewBox, no fixed size), needs no script
and no font file, and escapes every text it is given."""
from __future__ import annotations

import html
import math
from collections.abc import Sequence


def nice_ticks(low: float, high: float, count: int = 5) -> list[float]:
    """About `count` round values from `low` to `high` (steps of 1, 2 or 5 times a power of ten)."""
    if not (math.isfinite(low) and math.isfinite(high)) or high <= low:
        return [low]
    raw = (high - low) / max(1, count)
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 5, 10) if m * power >= raw)
    first = math.ceil(low / step) * step
    ticks = []
    value = first
    while value <= high + step * 1e-9:
        ticks.append(round(value, 10))
        value += step
    return ticks


def tick_text(value: float) -> str:
    return f"{value:,.0f}" if abs(value) >= 100 or value == int(value) else f"{value:g}"


class Plot:
    """A plot of `width` x `height` units with the data range x0..x1, y0..y1."""

    def __init__(self, x0: float, x1: float, y0: float, y1: float, *, width: int = 720, height: int = 340,
                 left: int = 64, right: int = 16, top: int = 16, bottom: int = 46, label: str = ""):
        self.x0, self.x1 = x0, x1 if x1 > x0 else x0 + 1
        self.y0, self.y1 = y0, y1 if y1 > y0 else y0 + 1
        self.width, self.height = width, height
        self.left, self.right, self.top, self.bottom = left, right, top, bottom
        self.label = label
        self.parts: list[str] = []

    def x(self, v: float) -> float:
        return self.left + (v - self.x0) / (self.x1 - self.x0) * (self.width - self.left - self.right)

    def y(self, v: float) -> float:
        return self.height - self.bottom - (v - self.y0) / (self.y1 - self.y0) * (self.height - self.top - self.bottom)

    def _points(self, points: Sequence[tuple[float, float]]) -> str:
        return " ".join(f"{self.x(a):.1f},{self.y(b):.1f}" for a, b in points)

    def line(self, points: Sequence[tuple[float, float]], colour: str, width: float = 1.5, dash: str = "") -> None:
        extra = f' stroke-dasharray="{dash}"' if dash else ""
        self.parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="{width}"{extra}'
                          f' points="{self._points(points)}"/>')

    def band(self, low: Sequence[tuple[float, float]], high: Sequence[tuple[float, float]], colour: str,
             opacity: float = 0.15) -> None:
        outline = list(high) + list(reversed(low))
        self.parts.append(f'<polygon fill="{colour}" fill-opacity="{opacity}" stroke="none"'
                          f' points="{self._points(outline)}"/>')

    def hline(self, v: float, colour: str, dash: str = "4 3", text: str = "") -> None:
        self.line([(self.x0, v), (self.x1, v)], colour, 1, dash)
        if text:
            self.text(self.x(self.x1) - 4, self.y(v) - 4, text, anchor="end", colour=colour)

    def vline(self, v: float, colour: str, width: float = 2, dash: str = "", text: str = "") -> None:
        self.line([(v, self.y0), (v, self.y1)], colour, width, dash)
        if text:
            self.text(self.x(v) + 4, self.top + 12, text, colour=colour)

    def bars(self, edges: Sequence[float], heights: Sequence[float], colour: str) -> None:
        for a, b, h in zip(edges, edges[1:], heights):
            if h <= 0:
                continue
            x, w = self.x(a), max(0.5, self.x(b) - self.x(a))
            top = self.y(h)
            self.parts.append(f'<rect x="{x:.1f}" y="{top:.1f}" width="{w:.1f}"'
                              f' height="{self.y(self.y0) - top:.1f}" fill="{colour}" fill-opacity="0.6"/>')

    def span(self, a: float, b: float, colour: str) -> None:
        x, w = self.x(a), self.x(b) - self.x(a)
        self.parts.append(f'<rect x="{x:.1f}" y="{self.top}" width="{w:.1f}"'
                          f' height="{self.height - self.top - self.bottom}" fill="{colour}"/>')

    def text(self, x: float, y: float, text: str, *, anchor: str = "start", colour: str = "#333",
             size: int = 12) -> None:
        self.parts.append(f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" fill="{colour}"'
                          f' font-size="{size}">{html.escape(text)}</text>')

    def axes(self, xlabel: str, ylabel: str) -> None:
        bottom, left = self.height - self.bottom, self.left
        grid = []
        for t in nice_ticks(self.y0, self.y1):
            y = self.y(t)
            grid.append(f'<line x1="{left}" x2="{self.width - self.right}" y1="{y:.1f}" y2="{y:.1f}"'
                        ' stroke="#e4e4e4"/>')
            self.text(left - 6, y + 4, tick_text(t), anchor="end", size=11)
        for t in nice_ticks(self.x0, self.x1, max(3, (self.width - self.left - self.right) // 100)):
            x = self.x(t)
            grid.append(f'<line x1="{x:.1f}" x2="{x:.1f}" y1="{bottom}" y2="{bottom + 4}" stroke="#666"/>')
            self.text(x, bottom + 17, tick_text(t), anchor="middle", size=11)
        self.parts[:0] = grid
        self.parts.append(f'<line x1="{left}" x2="{self.width - self.right}" y1="{bottom}" y2="{bottom}"'
                          ' stroke="#666"/>')
        self.text((left + self.width - self.right) / 2, self.height - 8, xlabel, anchor="middle")
        self.parts.append(f'<text transform="translate(14,{(self.top + bottom) / 2:.0f}) rotate(-90)"'
                          f' text-anchor="middle" fill="#333" font-size="12">{html.escape(ylabel)}</text>')

    def svg(self) -> str:
        return (f'<svg viewBox="0 0 {self.width} {self.height}" role="img" aria-label="{html.escape(self.label)}"'
                f' xmlns="http://www.w3.org/2000/svg" font-family="system-ui, sans-serif">'
                + "".join(self.parts) + "</svg>")
