/*
 * Digits alone pass; the cast keeps isdigit from getting a negative value, which is undefined.
 */
#include "text_helpers.h"

#include <algorithm>
#include <cctype>

namespace release {

bool IsDecimal(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

}  // namespace release
