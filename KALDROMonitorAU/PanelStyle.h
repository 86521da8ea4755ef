#pragma once

#include "Platform/ui/Color.h"
#include "Platform/ui/View.h"

namespace KALDROMonitorAU::PanelStyle {

using Platform::UI::Color;

inline constexpr Color background = Color::hex(0x0B1426);
inline constexpr Color panel = Color::hex(0x111C33);
inline constexpr Color line = Color::hex(0x23314F);
inline constexpr Color text = Color::hex(0xF5F7FA);
inline constexpr Color muted = Color::hex(0x9AA7BD);
inline constexpr Color accent = Color::hex(0x1E7CF5);
inline constexpr Color cyan = Color::hex(0x22D3EE);
inline constexpr Color yellow = Color::hex(0xFACC15);
inline constexpr Color red = Color::hex(0xEF4444);
inline constexpr Color green = Color::hex(0x22C55E);
inline constexpr Color track = Color::hex(0x1B2742);
inline constexpr Color muted60 = muted.opacity(0.6);

inline constexpr double width = 780;
inline constexpr double height = 470;

inline Platform::UI::Font font(double size,
                               Platform::UI::Weight weight = Platform::UI::Weight::regular,
                               double tracking = 0, bool tabularDigits = false) {
    return {size, weight, Platform::UI::FontDesign::standard, tracking, tabularDigits};
}

}  // namespace KALDROMonitorAU::PanelStyle
