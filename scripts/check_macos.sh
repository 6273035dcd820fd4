#!/usr/bin/env bash
# Checks the macOS backend on a machine without Apple's SDK: every .mm file
# under src/platform/macos/ is compiled for syntax and types with clang
# against GNUstep's Foundation and AppKit headers plus our own declarations
# of the Apple C interfaces GNUstep lacks (tests/macos/), then run through
# the static analyzer's retain-count checkers. Any diagnostic fails.
# Nothing is linked: this is a check of our reading of Apple's interfaces,
# not a macOS build.
set -euo pipefail
cd "$(dirname "$0")/.."

clangxx=${MIVRA_MACOS_CLANG:-}
if [ -z "$clangxx" ]; then
  for c in clang++-14 clang++ clang++-16; do
    if command -v "$c" >/dev/null; then clangxx=$c; break; fi
  done
fi
if [ -z "$clangxx" ]; then
  echo "check_macos: clang++ not found (scripts/deps.sh installs it)" >&2
  exit 1
fi
if [ ! -f /usr/include/GNUstep/AppKit/AppKit.h ]; then
  echo "check_macos: GNUstep headers missing (apt-get install libgnustep-gui-dev; scripts/deps.sh does)" >&2
  exit 1
fi
# GNUstep's headers include GCC's objc/ headers.
gcc_include=$(gcc -print-file-name=include 2>/dev/null || true)

flags=(
  -x objective-c++ -std=c++2b
  -fobjc-runtime=gcc -fobjc-exceptions -fconstant-string-class=NSConstantString
  -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_GUI_LIBRARY=1 -DGNU_RUNTIME=1
  # Hide what only GNUstep offers, so that the code keeps to Apple's API.
  -DNO_GNUSTEP=1
  -I/usr/include/GNUstep
  -Itests/macos/include -Isrc
)
[ -n "$gcc_include" ] && [ -d "$gcc_include" ] && flags+=(-I"$gcc_include")

# The declarations must stay as strict as Apple's headers, or this check
# passes code that the real SDK refuses. The control compiles every call
# below with the enum members Apple's headers take and asserts the exact
# types; each probe swaps in one integer or pre-10.11 constant where Apple
# declares a typed enum, and must be refused.
strict_src() {
  cat <<SRC
#import <ApplicationServices/ApplicationServices.h>
#import <Carbon/Carbon.h>
#include <type_traits>
static CGEventRef tapped(CGEventTapProxy, CGEventType, CGEventRef event, void*) { return event; }
void strictness(AXValueRef value, CGEventRef event) {
    CFRange range;
    AXValueType valueType = kAXValueTypeCFRange;
    AXError error = kAXErrorSuccess;
    CGEventTapCallBack callback = &tapped;
    static_assert(std::is_same_v<ItemCount, unsigned long>);
    static_assert(std::is_same_v<decltype(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true)),
                                 CFRunLoopRunResult>);
    static_assert(std::is_same_v<decltype(kAXTrustedCheckOptionPrompt), CFStringRef>);
    $1;
    (void)AXValueGetValue(value, valueType, &range);
    (void)AXValueCreate(kAXValueTypeCGPoint, &range);
    CGEventPost(kCGHIDEventTap, event);
    (void)CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly,
                           CGEventMaskBit(kCGEventKeyDown), callback, nullptr);
    (void)error;
}
SRC
}
strict_compile() {
  strict_src "$1" | "$clangxx" "${flags[@]}" -fsyntax-only -Wall -Wextra -Werror - 2>&1
}
if ! out=$(strict_compile "(void)0"); then
  echo "check_macos: the strictness control does not compile against tests/macos/" >&2
  echo "$out" >&2
  exit 1
fi
probes=(
  "(void)AXValueGetValue(value, 4, &range)"
  "(void)AXValueGetValue(value, kAXValueCFRangeType, &range)"
  "(void)AXValueCreate(1, &range)"
  "valueType = 3"
  "error = -25200"
  "CGEventPost(0, event)"
  "(void)CGEventTapCreate(1, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, 0, callback, nullptr)"
  "(void)CGEventTapCreate(kCGSessionEventTap, 0, kCGEventTapOptionListenOnly, 0, callback, nullptr)"
  "(void)CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, 1, 0, callback, nullptr)"
  "callback = [](CGEventTapProxy, uint32_t, CGEventRef e, void*) -> CGEventRef { return e; }"
  "CGEventType type = 10; (void)type"
  "const CFRunLoopRunResult* result = (const SInt32*)nullptr; (void)result"
)
soft=0
for p in "${probes[@]}"; do
  if strict_compile "$p" >/dev/null; then
    echo "check_macos: tests/macos/ accepts what Apple's headers refuse: $p" >&2
    soft=1
  fi
done
[ $soft -eq 0 ] || exit 1
echo "check_macos: declarations refuse ${#probes[@]} integer-for-enum calls"

shopt -s nullglob
files=(src/platform/macos/*.mm)
if [ ${#files[@]} -eq 0 ]; then
  echo "check_macos: no .mm files under src/platform/macos" >&2
  exit 1
fi

status=0
for f in "${files[@]}"; do
  # A method unknown to its typed receiver or an undeclared function is an
  # error, as every warning is.
  if ! out=$("$clangxx" "${flags[@]}" -fsyntax-only -Wall -Wextra -Werror \
        -Werror=objc-method-access -Werror=incomplete-implementation \
        -Werror=implicit-function-declaration "$f" 2>&1) || [ -n "$out" ]; then
    echo "check_macos: $f: compile check failed" >&2
    echo "$out" >&2
    status=1
    continue
  fi
  if ! out=$("$clangxx" "${flags[@]}" --analyze -o /dev/null \
        -Xclang -analyzer-checker=osx.cocoa.RetainCount,osx.coreFoundation.CFRetainRelease,osx.cocoa.Dealloc \
        -Xclang -analyzer-output=text "$f" 2>&1) || [ -n "$out" ]; then
    echo "check_macos: $f: analyzer findings" >&2
    echo "$out" >&2
    status=1
    continue
  fi
  echo "check_macos: $f ok"
done
exit $status
