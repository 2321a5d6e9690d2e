// fmt's implementation compiled once, with the agent's own flags. Used
// header-only, fmt was compiled again into every file that formats (about
// four of client.cpp's nine seconds); Debian ships it only as a shared
// library, which the linked-in builds do without.
#include <fmt/format-inl.h>

#include <locale>

// The templates the headers declare and only this file defines: those a
// formatting call may reach for the types and the one character type the
// agent formats.
FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal<float>(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal<double>(double x) noexcept -> dragonbox::decimal_fp<double>;
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl<char>(locale_ref loc) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref loc) -> char;

}  // namespace detail
FMT_END_NAMESPACE
