// Declarations of the Apple C interfaces and AppKit spellings that GNUstep's
// headers lack, written from Apple's public documentation so that the macOS
// backend can be syntax-, type- and retain-count-checked on Linux against
// GNUstep's Foundation and AppKit. Declarations only: nothing here is
// implemented or linked, and it must never stand in for the real SDK.
#pragma once

#if defined(__APPLE__)
#error "apple_decls.h is for the Linux check of the macOS backend only; build against Apple's SDK"
#endif
#if !defined(GNUSTEP)
#error "apple_decls.h expects GNUstep's Foundation and AppKit headers"
#endif

#import <Foundation/Foundation.h>
#import <AppKit/AppKit.h>

#include <stdint.h>

// Tells Clang's static analyzer that the caller receives a reference it owns and must balance with
// CFRelease. On an out parameter, as in AXUIElementCopyAttributeValue, it describes the object
// written through the pointer.
#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#define CF_RETURNS_NOT_RETAINED __attribute__((cf_returns_not_retained))
#define CF_CONSUMED __attribute__((cf_consumed))

// Apple's CF_ENUM and CF_OPTIONS as its CFAvailability.h spells them for
// C++11 and later: an enum is a distinct type with a fixed underlying type,
// so an integer (or a member of another enum) does not convert to it; a set
// of options stays a plain integer typedef with anonymous constants.
#define CF_ENUM(_type, _name) \
    enum _name : _type _name; \
    enum _name : _type
// After a leading typedef this becomes two declarations: for CGEventFlags, "typedef uint64_t
// CGEventFlags;" and then an unnamed "enum : uint64_t" holding the constants. Two constants joined
// with | therefore give an integer that can be passed as CGEventFlags without a cast.
#define CF_OPTIONS(_type, _name) \
    _type _name;                 \
    enum : _type
// Apple's replacement-named deprecations: using the old name warns, which
// the check turns into an error.
#define MIVRA_DEPRECATED(replacement) __attribute__((deprecated("", replacement)))

#ifdef __cplusplus
extern "C" {
#endif

// ---- MacTypes (64-bit) ----------------------------------------------------
typedef unsigned char Boolean;
// int rather than long, because long is 64 bits wide on both 64-bit Linux and 64-bit macOS.
typedef signed int SInt32;
typedef unsigned int UInt32;
typedef unsigned short UInt16;
typedef unsigned char UInt8;
// A 16-bit code unit, but in C++ a different type from char16_t, so a pointer into a
// std::u16string needs a cast before it can serve as a UniChar pointer.
typedef UInt16 UniChar;
typedef unsigned long UniCharCount;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;
typedef SInt32 OSStatus;
typedef UInt32 OptionBits;
typedef unsigned long ItemCount;
enum { noErr = 0 };

// ---- Core Foundation ------------------------------------------------------
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;

// Every Core Foundation reference converts to this implicitly. Going back needs a cast in C++, and
// the compiler cannot check it, so compare CFGetTypeID with the expected type's id first.
typedef const void* CFTypeRef;
// Each reference points to its own incomplete struct, so passing one kind where another is
// expected fails to compile.
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFMachPort* CFMachPortRef;
typedef CFStringRef CFRunLoopMode;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;
// Defined in the header as static inline, so each source file gets its own copy and no external
// symbol is needed.
static inline CFRange CFRangeMake(CFIndex loc, CFIndex len) {
    CFRange r = {loc, len};
    return r;
}

typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
    const void* hash;
} CFDictionaryKeyCallBacks;
typedef struct {
    CFIndex version;
    const void* retain;
    const void* release;
    const void* copyDescription;
    const void* equal;
} CFDictionaryValueCallBacks;

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
// With these two tables a dictionary retains its keys and values and compares them with CFEqual.
// The caller still releases its own references after creating the dictionary.
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFRunLoopMode kCFRunLoopDefaultMode;
// Stands for a set of modes, not a single one: a source can be added under it, but
// CFRunLoopRunInMode needs a specific mode such as kCFRunLoopDefaultMode.
extern const CFRunLoopMode kCFRunLoopCommonModes;

CFTypeRef CFRetain(CFTypeRef cf);
// Unlike a message to nil in Objective-C, CFRelease and CFRetain must not be given NULL, so a
// failed create or copy has to be tested before its result is released.
void CFRelease(CFTypeRef cf);
CFHashCode CFHash(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFTypeID CFBooleanGetTypeID(void);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
CFIndex CFStringGetLength(CFStringRef s);
// Copies range.length UTF-16 units and adds no terminating zero. The buffer must have room for all
// of them, and the range must lie within CFStringGetLength.
void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer);
// numChars counts UTF-16 units, not characters: one emoji outside the basic plane counts as 2.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                         CFIndex numChars) CF_RETURNS_RETAINED;
CFStringRef __CFStringMakeConstantString(const char* cStr) CF_RETURNS_NOT_RETAINED;
// The empty literals on both sides make this compile only for a string literal. The result is not
// owned by the caller and must not be released.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
// keys and values are parallel arrays with numValues entries each; the entry at one index of keys
// belongs to the same index of values.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
    CF_RETURNS_RETAINED;
CFTypeID CFDataGetTypeID(void);
CFIndex CFDataGetLength(CFDataRef theData);
// The pointer is borrowed from the data object, so it must not be freed or used after that object
// is gone. CFDataGetLength gives the number of readable bytes.
const UInt8* CFDataGetBytePtr(CFDataRef theData);

// Expands to "typedef enum CFRunLoopRunResult : SInt32 CFRunLoopRunResult;" followed by the enum's
// definition. The fixed underlying type is what allows the name to be used before its constants
// are listed.
typedef CF_ENUM(SInt32, CFRunLoopRunResult) {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};
CFRunLoopRef CFRunLoopGetMain(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds,
                                      Boolean returnAfterSourceHandled);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) CF_RETURNS_RETAINED;
// Stops the port from delivering callbacks but does not give up the caller's reference; a port
// from CGEventTapCreate still needs its CFRelease.
void CFMachPortInvalidate(CFMachPortRef port);

// ---- Core Graphics events -------------------------------------------------
typedef struct CGPoint {
    CGFloat x;
    CGFloat y;
} CGPoint;
typedef struct CGSize {
    CGFloat width;
    CGFloat height;
} CGSize;
typedef struct CGRect {
    CGPoint origin;
    CGSize size;
} CGRect;

typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef struct __CGEventTapProxy* CGEventTapProxy;
typedef uint16_t CGKeyCode;
typedef uint64_t CGEventMask;

// The ordinary values double as bit positions in a CGEventMask. The two at the top of the 32-bit
// range are notices that reach a tap's callback without being asked for in the mask; the tap then
// stays silent until CGEventTapEnable turns it on again.
typedef CF_ENUM(uint32_t, CGEventType) {
    kCGEventNull = 0,
    kCGEventLeftMouseDown = 1,
    kCGEventLeftMouseUp = 2,
    kCGEventRightMouseDown = 3,
    kCGEventRightMouseUp = 4,
    kCGEventMouseMoved = 5,
    kCGEventLeftMouseDragged = 6,
    kCGEventRightMouseDragged = 7,
    kCGEventKeyDown = 10,
    kCGEventKeyUp = 11,
    kCGEventFlagsChanged = 12,
    kCGEventScrollWheel = 22,
    kCGEventTabletPointer = 23,
    kCGEventTabletProximity = 24,
    kCGEventOtherMouseDown = 25,
    kCGEventOtherMouseUp = 26,
    kCGEventOtherMouseDragged = 27,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
typedef CF_ENUM(uint32_t, CGEventTapLocation) {
    kCGHIDEventTap = 0,
    kCGSessionEventTap,
    kCGAnnotatedSessionEventTap,
};
typedef CF_ENUM(uint32_t, CGEventTapPlacement) {
    kCGHeadInsertEventTap = 0,
    kCGTailAppendEventTap,
};
// A default tap can change or drop events through its callback's return value; a listen-only tap
// only observes them.
typedef CF_ENUM(uint32_t, CGEventTapOptions) {
    kCGEventTapOptionDefault = 0x00000000,
    kCGEventTapOptionListenOnly = 0x00000001,
};
// Events can carry several of these at once, so test single bits instead of comparing the whole
// value. Command with Shift is 0x00120000, and a keypad key adds 0x00200000 to that.
typedef CF_OPTIONS(uint64_t, CGEventFlags) {
    kCGEventFlagMaskAlphaShift = 0x00010000,
    kCGEventFlagMaskShift = 0x00020000,
    kCGEventFlagMaskControl = 0x00040000,
    kCGEventFlagMaskAlternate = 0x00080000,
    kCGEventFlagMaskCommand = 0x00100000,
    kCGEventFlagMaskHelp = 0x00400000,
    kCGEventFlagMaskSecondaryFn = 0x00800000,
    kCGEventFlagMaskNumericPad = 0x00200000,
    kCGEventFlagMaskNonCoalesced = 0x00000100,
};
// The cast comes before the shift so that the arithmetic is done in 64 bits. Key down (10) gives
// 0x400 and key up (11) gives 0x800, so a mask for both is 0xC00. The two tap-disabled types are
// far beyond 63 and must not be passed here.
#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void* userInfo);

CGEventRef CGEventCreate(CGEventSourceRef source) CF_RETURNS_RETAINED;
CGPoint CGEventGetLocation(CGEventRef event);
// virtualKey names a key position, not a character: 0x09 types v on QWERTY but k on Dvorak. One
// keystroke takes two events, first with keyDown true, then with false.
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown)
    CF_RETURNS_RETAINED;
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
// Returns NULL when the tap cannot be created. The port delivers nothing until
// CFMachPortCreateRunLoopSource has wrapped it and that source is on a running run loop. userInfo
// is a raw pointer that is not retained, so what it points to must outlive the tap.
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) CF_RETURNS_RETAINED;
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);
// Input Monitoring (macOS 10.15): listening to other applications' keys.
bool CGPreflightListenEventAccess(void);
// May show the user a system prompt, whereas the preflight call only reports the present state.
bool CGRequestListenEventAccess(void);

// ---- Accessibility (HIServices) -------------------------------------------
typedef const struct __AXUIElement* AXUIElementRef;
typedef const struct __AXValue* AXValueRef;
// Success is zero and the failures are negative, so an error used as a condition is true on
// failure.
typedef CF_ENUM(int32_t, AXError) {
    kAXErrorSuccess = 0,
    kAXErrorFailure = -25200,
    kAXErrorIllegalArgument = -25201,
    kAXErrorInvalidUIElement = -25202,
    kAXErrorInvalidUIElementObserver = -25203,
    kAXErrorCannotComplete = -25204,
    kAXErrorAttributeUnsupported = -25205,
    kAXErrorActionUnsupported = -25206,
    kAXErrorNotificationUnsupported = -25207,
    kAXErrorNotImplemented = -25208,
    kAXErrorNotificationAlreadyRegistered = -25209,
    kAXErrorNotificationNotRegistered = -25210,
    kAXErrorAPIDisabled = -25211,
    kAXErrorNoValue = -25212,
    kAXErrorParameterizedAttributeUnsupported = -25213,
    kAXErrorNotEnoughPrecision = -25214,
};
typedef CF_ENUM(UInt32, AXValueType) {
    kAXValueTypeCGPoint = 1,
    kAXValueTypeCGSize = 2,
    kAXValueTypeCGRect = 3,
    kAXValueTypeCFRange = 4,
    kAXValueTypeAXError = 5,
    kAXValueTypeIllegal = 0,
};
// The names before macOS 10.11: plain integers that no longer convert to
// AXValueType in C++, and deprecated.
static const UInt32 kAXValueCGPointType MIVRA_DEPRECATED("kAXValueTypeCGPoint") =
    kAXValueTypeCGPoint;
static const UInt32 kAXValueCGSizeType MIVRA_DEPRECATED("kAXValueTypeCGSize") = kAXValueTypeCGSize;
static const UInt32 kAXValueCGRectType MIVRA_DEPRECATED("kAXValueTypeCGRect") = kAXValueTypeCGRect;
static const UInt32 kAXValueCFRangeType MIVRA_DEPRECATED("kAXValueTypeCFRange") =
    kAXValueTypeCFRange;
static const UInt32 kAXValueAXErrorType MIVRA_DEPRECATED("kAXValueTypeAXError") =
    kAXValueTypeAXError;
static const UInt32 kAXValueIllegalType MIVRA_DEPRECATED("kAXValueTypeIllegal") =
    kAXValueTypeIllegal;
// Not const in Apple's header.
extern CFStringRef kAXTrustedCheckOptionPrompt;

AXUIElementRef AXUIElementCreateSystemWide(void) CF_RETURNS_RETAINED;
AXUIElementRef AXUIElementCreateApplication(pid_t pid) CF_RETURNS_RETAINED;
CFTypeID AXUIElementGetTypeID(void);
CFTypeID AXValueGetTypeID(void);
// Only on kAXErrorSuccess does value hold an object, which the caller must release. Its type
// depends on the attribute, so check CFGetTypeID before casting it.
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CF_RETURNS_RETAINED CFTypeRef* value);
AXError AXUIElementCopyParameterizedAttributeValue(AXUIElementRef element,
                                                   CFStringRef parameterizedAttribute,
                                                   CFTypeRef parameter,
                                                   CF_RETURNS_RETAINED CFTypeRef* result);
AXError AXUIElementSetAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef value);
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);
// valuePtr is untyped, so the compiler cannot tell whether it matches theType: kAXValueTypeCFRange
// needs a pointer to a CFRange, kAXValueTypeCGPoint one to a CGPoint.
AXValueRef AXValueCreate(AXValueType theType, const void* valuePtr) CF_RETURNS_RETAINED;
AXValueType AXValueGetType(AXValueRef value);
// Returns false if the value does not hold theType, so the result must be tested before the buffer
// is read.
Boolean AXValueGetValue(AXValueRef value, AXValueType theType, void* valuePtr);
Boolean AXIsProcessTrusted(void);
// A dictionary that maps kAXTrustedCheckOptionPrompt to kCFBooleanTrue lets the system prompt the
// user. The call does not wait for the answer; it returns the present state.
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

// ---- Carbon hot keys (HIToolbox) ------------------------------------------
typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventHotKeyRef* EventHotKeyRef;
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;
// A kind has meaning only within its class: 5 is a hot key press under kEventClassKeyboard.
typedef struct EventTypeSpec {
    OSType eventClass;
    UInt32 eventKind;
} EventTypeSpec;
typedef struct EventHotKeyID {
    OSType signature;
    UInt32 id;
} EventHotKeyID;
// A multi-character literal packs its characters into one integer, the first in the highest byte:
// 'keyb' is 0x6B657962.
enum { kEventClassKeyboard = 'keyb' };
enum { kEventHotKeyPressed = 5, kEventHotKeyReleased = 6 };
// Carbon's own modifier bits, which RegisterEventHotKey takes. They differ from CGEventFlags:
// Command is 0x0100 here and 0x00100000 there. Control with Option is 0x1800.
enum { cmdKey = 0x0100, shiftKey = 0x0200, optionKey = 0x0800, controlKey = 0x1000 };
enum { kVK_ANSI_V = 0x09, kVK_ANSI_Comma = 0x2B };

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr userRoutine);
void DisposeEventHandlerUPP(EventHandlerUPP userUPP);
EventTargetRef GetEventDispatcherTarget(void);
// inNumTypes must equal the number of entries in inList: 2 for a list with both pressed and
// released. Keep the reference written to outRef, since RemoveEventHandler needs it.
OSStatus InstallEventHandler(EventTargetRef inTarget, EventHandlerUPP inHandler, ItemCount inNumTypes,
                             const EventTypeSpec* inList, void* inUserData,
                             EventHandlerRef* outRef);
OSStatus RemoveEventHandler(EventHandlerRef inHandlerRef);
// inHotKeyCode is a key position and inHotKeyModifiers uses the Carbon bits above. The reference
// written to outRef is what UnregisterEventHotKey takes, and it is meaningful only when the status
// is noErr.
OSStatus RegisterEventHotKey(UInt32 inHotKeyCode, UInt32 inHotKeyModifiers, EventHotKeyID inHotKeyID,
                             EventTargetRef inTarget, OptionBits inOptions,
                             EventHotKeyRef* outRef);
OSStatus UnregisterEventHotKey(EventHotKeyRef inHotKey);

// ---- Keyboard layouts (Text Input Sources, Unicode Utilities) -------------
typedef struct __TISInputSource* TISInputSourceRef;
typedef struct UCKeyboardLayout UCKeyboardLayout;
extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;
TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void) CF_RETURNS_RETAINED;
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void) CF_RETURNS_RETAINED;
// The result is borrowed from the input source, so it must not be released. For
// kTISPropertyUnicodeKeyLayoutData it is a CFDataRef whose bytes are a UCKeyboardLayout, or NULL
// when the source has no such data.
void* TISGetInputSourceProperty(TISInputSourceRef inputSource, CFStringRef propertyKey);
UInt8 LMGetKbdType(void);
enum { kUCKeyActionDown = 0, kUCKeyActionUp = 1, kUCKeyActionAutoKey = 2, kUCKeyActionDisplay = 3 };
enum { kUCKeyTranslateNoDeadKeysBit = 0 };
// The options argument takes this mask, 1L << 0 = 1. The bit number itself is 0 and would request
// nothing.
enum { kUCKeyTranslateNoDeadKeysMask = 1L << kUCKeyTranslateNoDeadKeysBit };
// deadKeyState is read as well as written, so it must be zero before an unrelated translation.
// modifierKeyState takes the Carbon bits shifted right by 8: shiftKey, 0x0200, becomes 2. Lengths
// count UTF-16 units, and actualStringLength may come back as 0.
OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, UInt16 virtualKeyCode,
                        UInt16 keyAction, UInt32 modifierKeyState, UInt32 keyboardType,
                        OptionBits keyTranslateOptions, UInt32* deadKeyState,
                        UniCharCount maxStringLength, UniCharCount* actualStringLength,
                        UniChar unicodeString[]);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- AppKit spellings GNUstep lacks or spells differently ------------------
// Newer enum spellings, as Apple's SDK names them.
#define NSEventMaskAny NSAnyEventMask
#define NSBezelStyleRounded NSRoundedBezelStyle
// The cast is needed because C++ does not convert a plain integer to an enum type.
#define NSBezelStyleInline ((NSBezelStyle)15)
#define NSButtonTypeSwitch NSSwitchButton
#define NSAlertStyleInformational NSInformationalAlertStyle
typedef NSString* NSPasteboardType;

// A forward declaration is enough, as the class appears below only as a pointer parameter.
@class NSStringDrawingContext;

// A category without an implementation only tells the compiler the method's signature, which is
// enough to type-check the calls.
@interface NSMenuItem (MivraAppleSpellings)
- (void)setHidden:(BOOL)hidden;
@end

@interface NSStatusItem (MivraAppleSpellings)
@property(readonly, retain) NSStatusBarButton* button;
@end

@interface NSApplication (MivraAppleSpellings)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSTextField (MivraAppleSpellings)
+ (NSTextField*)labelWithString:(NSString*)stringValue;
- (void)setMaximumNumberOfLines:(NSInteger)lines;
- (void)setPreferredMaxLayoutWidth:(CGFloat)width;
@end

@interface NSView (MivraAppleSpellings)
- (void)addTrackingArea:(NSTrackingArea*)trackingArea;
@end

@interface NSControl (MivraAppleSpellings)
- (void)setLineBreakMode:(NSLineBreakMode)mode;
- (void)setUsesSingleLineMode:(BOOL)flag;
@end

@interface NSPasteboard (MivraAppleSpellings)
- (NSInteger)clearContents;
- (NSArray*)pasteboardItems;
- (BOOL)writeObjects:(NSArray*)objects;
@end

@interface NSImage (MivraAppleSpellings)
- (void)setTemplate:(BOOL)isTemplate;
@end

@interface NSWindow (MivraAppleSpellings)
- (void)setAppearance:(NSAppearance*)appearance;
@end

@interface NSAttributedString (MivraAppleSpellings)
- (NSRect)boundingRectWithSize:(NSSize)size
                       options:(NSStringDrawingOptions)options
                       context:(NSStringDrawingContext*)context;
@end
