#pragma once

// The large round buttons of the event and one-touch screens: grey while
// nothing runs, blinking between two blues while it does.

inline constexpr char GreyRoundButtonStyle[] =
    "QPushButton { color:#ffffff;background:#ff777777;border-radius:28px;border-style:none;} "
    "QPushButton:pressed { color:#ffffff;background:#ff878787;border-radius:28px;border-style:none;}";

// By blink phase: false, true.
inline constexpr const char* BlinkRoundButtonStyles[2] = {
    "QPushButton { color:#ffffff;background:#ff00beff;border-radius:28px;border-style:none;} "
    "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;border-style:none;}",
    "QPushButton { color:#ffffff;background:#ff00aeef;border-radius:28px;border-style:none;} "
    "QPushButton:pressed { color:#ffffff;background:#ff00beff;border-radius:28px;border-style:none;}",
};
