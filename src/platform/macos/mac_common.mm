#include "platform/macos/mac_common.hpp"

#include <vector>

#include "platform/macos/utf16_text.hpp"

namespace mivra::platform::macos {
namespace {

std::string_view untilNul(std::string_view text) {
    const auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

}  // namespace

NSString* nsString(std::string_view text) {
    auto converted = utf16FromUtf8(untilNul(text));
    if (!converted) return nil;
    const std::u16string& units = *converted;
    return [NSString stringWithCharacters:reinterpret_cast<const unichar*>(units.data())
                                   length:units.size()];
}

NSString* nsStringOrEmpty(std::string_view text) {
    NSString* s = nsString(text);
    return s ? s : @"";
}

std::string stdString(NSString* s) {
    if (!s) return {};
    const NSUInteger length = [s length];
    std::u16string units(length, u'\0');
    [s getCharacters:reinterpret_cast<unichar*>(units.data()) range:NSMakeRange(0, length)];
    return utf8FromUtf16(units);
}

CFStringRef createCFString(std::string_view text) {
    auto converted = utf16FromUtf8(text);
    if (!converted) return nullptr;
    const std::u16string& units = *converted;
    return CFStringCreateWithCharacters(kCFAllocatorDefault,
                                        reinterpret_cast<const UniChar*>(units.data()),
                                        static_cast<CFIndex>(units.size()));
}

std::string stdString(CFStringRef s) {
    if (!s) return {};
    const CFIndex length = CFStringGetLength(s);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    CFStringGetCharacters(s, CFRangeMake(0, length), reinterpret_cast<UniChar*>(units.data()));
    return utf8FromUtf16(units);
}

}  // namespace mivra::platform::macos

@implementation MivraActionTarget
- (void)onAction:(id)sender {
    if (sink) sink->controlActivated(static_cast<int>([sender tag]));
}
@end
