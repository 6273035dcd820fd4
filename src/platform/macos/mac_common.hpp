#pragma once
// Shared by the macOS backend's Objective-C++ files: Apple's headers, the
// string bridges and the widget base every container recognises.
// Manual retain/release throughout (no ARC, no blocks): each C++ object owns
// one retain on its Cocoa object and releases it in its destructor.
#if !defined(__OBJC__)
#error "mac_common.hpp is for the macOS backend's Objective-C++ files"
#endif

#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/action_sink.hpp"
#include "platform/widgets.hpp"

namespace mivra::platform::macos {

// An autoreleased NSString of UTF-8 `text` (cut at a NUL byte, as the widget
// interface says); nil when it is not well-formed UTF-8.
NSString* nsString(std::string_view text);
// The same, never nil: an ill-formed text becomes "".
NSString* nsStringOrEmpty(std::string_view text);
// UTF-8 of an NSString; "" for nil.
std::string stdString(NSString* s);
// A retained CFString of UTF-8 `text`; nullptr when it is not well-formed.
CFStringRef createCFString(std::string_view text) CF_RETURNS_RETAINED;
// UTF-8 of a CFString, lone surrogates as U+FFFD.
std::string stdString(CFStringRef s);

// An autorelease pool for the span of one call into Cocoa: what the call
// autoreleases (pasteboard data, strings, fonts) goes when it returns, not
// when the process ends. Manual retain/release has no @autoreleasepool
// blocks here, so the pool is an object on the stack.
class ScopedPool {
  public:
    ScopedPool() : pool_([[NSAutoreleasePool alloc] init]) {}
    ~ScopedPool() { [pool_ drain]; }
    ScopedPool(const ScopedPool&) = delete;
    ScopedPool& operator=(const ScopedPool&) = delete;

  private:
    NSAutoreleasePool* pool_;
};

// Anything the macOS widgets put into a container.
class MacView : public virtual View {
  public:
    virtual NSView* nativeView() const = 0;
};

}  // namespace mivra::platform::macos

// Hands a control's or menu item's tag to the program. One per backend,
// shared by every control; it never owns the sink.
@interface MivraActionTarget : NSObject {
  @public
    mivra::platform::ActionSink* sink;
}
- (void)onAction:(id)sender;
@end
