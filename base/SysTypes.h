// Basic types of the class layer: strings, byte arrays, closures.
#pragma once

// windows.h first everywhere, so that its A/W macros rename names the same way in every unit.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The 8-bit string of every interface between subsystems. Positions counted from 1 go
// through the helpers of SysUtils.h (Pos, Copy, Delete, Insert), nowhere else.
using AnsiString = std::string;
// UTF-16 on both mingw targets (wchar_t is 16 bits there).
using WideString = std::wstring;
using TBytes = std::vector<uint8_t>;

using Byte = uint8_t;
using Word = uint16_t;
using LongWord = uint32_t;
using Cardinal = uint32_t;
using Int64 = int64_t;
using TDateTime = double;

class TObject;

// An event property: a closure of (object, method), or unassigned. A component calls it
// only when it is Assigned(). Var parameters of the events are reference parameters.
template <class... A> class TEvent {
public:
    TEvent() = default;
    TEvent(std::nullptr_t) {}
    template <class C, class M>
    TEvent(C* obj, M method)
        : Fn([obj, method](A... a) { (obj->*method)(std::forward<A>(a)...); }), Data(obj) {}
    template <class F, class = std::enable_if_t<std::is_invocable_v<F, A...>>>
    TEvent(F fn, const void* data = nullptr) : Fn(std::move(fn)), Data(data) {}

    bool Assigned() const { return static_cast<bool>(Fn); }
    explicit operator bool() const { return Assigned(); }
    void operator()(A... a) const { Fn(std::forward<A>(a)...); }
    void Clear() {
        Fn = nullptr;
        Data = nullptr;
    }
    // The object the closure is bound to (nullptr for a plain function).
    const void* Target() const { return Data; }

private:
    std::function<void(A...)> Fn;
    const void* Data = nullptr;
};

using TNotifyEvent = TEvent<TObject*>;
