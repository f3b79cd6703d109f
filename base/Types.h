// Geometry records of the class layer. TRect and TPoint are laid out exactly like the
// system's RECT and POINT (LONG is 32 bits on both targets), so they pass to GDI directly.
#pragma once

#include "base/SysTypes.h"

struct TPoint {
    LONG X = 0;
    LONG Y = 0;
    TPoint() = default;
    constexpr TPoint(LONG x, LONG y) : X(x), Y(y) {}
    POINT* ptr() { return reinterpret_cast<POINT*>(this); }
    const POINT* ptr() const { return reinterpret_cast<const POINT*>(this); }
    bool operator==(const TPoint& o) const { return X == o.X && Y == o.Y; }
    bool operator!=(const TPoint& o) const { return !(*this == o); }
};

struct TSize {
    LONG cx = 0;
    LONG cy = 0;
};

struct TRect {
    LONG Left = 0;
    LONG Top = 0;
    LONG Right = 0;
    LONG Bottom = 0;
    TRect() = default;
    constexpr TRect(LONG l, LONG t, LONG r, LONG b) : Left(l), Top(t), Right(r), Bottom(b) {}
    TRect(const RECT& r) : Left(r.left), Top(r.top), Right(r.right), Bottom(r.bottom) {}
    RECT* ptr() { return reinterpret_cast<RECT*>(this); }
    const RECT* ptr() const { return reinterpret_cast<const RECT*>(this); }
    operator RECT() const { return RECT{Left, Top, Right, Bottom}; }
    LONG Width() const { return Right - Left; }
    LONG Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    bool Contains(const TPoint& p) const {
        return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom;
    }
    TPoint TopLeft() const { return TPoint(Left, Top); }
    TPoint BottomRight() const { return TPoint(Right, Bottom); }
    bool operator==(const TRect& o) const {
        return Left == o.Left && Top == o.Top && Right == o.Right && Bottom == o.Bottom;
    }
    bool operator!=(const TRect& o) const { return !(*this == o); }
};

static_assert(sizeof(TRect) == sizeof(RECT), "TRect must match RECT");
static_assert(sizeof(TPoint) == sizeof(POINT), "TPoint must match POINT");
static_assert(sizeof(TSize) == sizeof(SIZE), "TSize must match SIZE");

inline TRect Rect(LONG l, LONG t, LONG r, LONG b) { return TRect(l, t, r, b); }
inline TRect Bounds(LONG l, LONG t, LONG w, LONG h) { return TRect(l, t, l + w, t + h); }
inline TPoint Point(LONG x, LONG y) { return TPoint(x, y); }
// Intersection of a and b; false (and an empty r) when they do not meet.
bool IntersectRect(TRect& r, const TRect& a, const TRect& b);
void OffsetRect(TRect& r, LONG dx, LONG dy);
void InflateRect(TRect& r, LONG dx, LONG dy);
