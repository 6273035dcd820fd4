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

#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#define CF_RETURNS_NOT_RETAINED __attribute__((cf_returns_not_retained))
#define CF_CONSUMED __attribute__((cf_consumed))

#ifdef __cplusplus
extern "C" {
#endif

// ---- Core Foundation ------------------------------------------------------
typedef unsigned char Boolean;
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef int32_t SInt32;
typedef uint32_t UInt32;
typedef uint16_t UInt16;
typedef uint16_t UniChar;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;
typedef int32_t OSStatus;
enum { noErr = 0 };

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef struct __CFRunLoop* CFRunLoopRef;
typedef struct __CFRunLoopSource* CFRunLoopSourceRef;
typedef struct __CFMachPort* CFMachPortRef;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;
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
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
extern const CFStringRef kCFRunLoopDefaultMode;
extern const CFStringRef kCFRunLoopCommonModes;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
typedef unsigned long CFHashCode;
CFHashCode CFHash(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeID CFStringGetTypeID(void);
CFIndex CFStringGetLength(CFStringRef s);
void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer);
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars,
                                         CFIndex numChars) CF_RETURNS_RETAINED;
CFStringRef __CFStringMakeConstantString(const char* cStr) CF_RETURNS_NOT_RETAINED;
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
    CF_RETURNS_RETAINED;

CFRunLoopRef CFRunLoopGetMain(void);
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
SInt32 CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order) CF_RETURNS_RETAINED;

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
typedef uint64_t CGEventFlags;
typedef uint32_t CGEventType;
typedef uint32_t CGEventTapLocation;
typedef uint32_t CGEventTapPlacement;
typedef uint32_t CGEventTapOptions;
enum {
    kCGEventLeftMouseDown = 1,
    kCGEventRightMouseDown = 3,
    kCGEventKeyDown = 10,
    kCGEventOtherMouseDown = 25,
    kCGEventTapDisabledByTimeout = 0xFFFFFFFE,
    kCGEventTapDisabledByUserInput = 0xFFFFFFFF,
};
enum { kCGHIDEventTap = 0, kCGSessionEventTap = 1, kCGAnnotatedSessionEventTap = 2 };
enum { kCGHeadInsertEventTap = 0, kCGTailAppendEventTap = 1 };
enum { kCGEventTapOptionDefault = 0, kCGEventTapOptionListenOnly = 1 };
static const CGEventFlags kCGEventFlagMaskShift = 0x00020000;
static const CGEventFlags kCGEventFlagMaskCommand = 0x00100000;
#define CGEventMaskBit(eventType) ((CGEventMask)1 << (eventType))

typedef CGEventRef (*CGEventTapCallBack)(CGEventTapProxy proxy, CGEventType type, CGEventRef event,
                                         void* userInfo);

CGEventRef CGEventCreate(CGEventSourceRef source) CF_RETURNS_RETAINED;
CGPoint CGEventGetLocation(CGEventRef event);
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown)
    CF_RETURNS_RETAINED;
void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
void CGEventPost(CGEventTapLocation tap, CGEventRef event);
CFMachPortRef CGEventTapCreate(CGEventTapLocation tap, CGEventTapPlacement place,
                               CGEventTapOptions options, CGEventMask eventsOfInterest,
                               CGEventTapCallBack callback, void* userInfo) CF_RETURNS_RETAINED;
void CGEventTapEnable(CFMachPortRef tap, bool enable);
bool CGEventTapIsEnabled(CFMachPortRef tap);

// ---- Accessibility (HIServices) -------------------------------------------
typedef const struct __AXUIElement* AXUIElementRef;
typedef const struct __AXValue* AXValueRef;
typedef int32_t AXError;
enum {
    kAXErrorSuccess = 0,
    kAXErrorFailure = -25200,
    kAXErrorCannotComplete = -25204,
    kAXErrorAttributeUnsupported = -25205,
    kAXErrorNoValue = -25212,
};
typedef uint32_t AXValueType;
enum {
    kAXValueCGPointType = 1,
    kAXValueCGSizeType = 2,
    kAXValueCGRectType = 3,
    kAXValueCFRangeType = 4,
};
extern const CFStringRef kAXTrustedCheckOptionPrompt;

AXUIElementRef AXUIElementCreateSystemWide(void) CF_RETURNS_RETAINED;
CFTypeID AXUIElementGetTypeID(void);
CFTypeID AXValueGetTypeID(void);
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CF_RETURNS_RETAINED CFTypeRef* value);
AXError AXUIElementCopyParameterizedAttributeValue(AXUIElementRef element,
                                                   CFStringRef parameterizedAttribute,
                                                   CFTypeRef parameter,
                                                   CF_RETURNS_RETAINED CFTypeRef* result);
AXError AXUIElementSetAttributeValue(AXUIElementRef element, CFStringRef attribute, CFTypeRef value);
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeoutInSeconds);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);
AXValueRef AXValueCreate(AXValueType theType, const void* valuePtr) CF_RETURNS_RETAINED;
Boolean AXValueGetValue(AXValueRef value, AXValueType theType, void* valuePtr);
Boolean AXIsProcessTrusted(void);
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);

// ---- Carbon hot keys (HIToolbox) ------------------------------------------
typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventHotKeyRef* EventHotKeyRef;
typedef UInt32 OptionBits;
typedef UInt32 ItemCount;
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef inHandlerCallRef, EventRef inEvent,
                                        void* inUserData);
typedef EventHandlerProcPtr EventHandlerUPP;
typedef struct EventTypeSpec {
    OSType eventClass;
    UInt32 eventKind;
} EventTypeSpec;
typedef struct EventHotKeyID {
    OSType signature;
    UInt32 id;
} EventHotKeyID;
enum { kEventClassKeyboard = 'keyb' };
enum { kEventHotKeyPressed = 5, kEventHotKeyReleased = 6 };
enum { cmdKey = 0x0100, shiftKey = 0x0200, optionKey = 0x0800, controlKey = 0x1000 };
enum { kVK_ANSI_V = 0x09, kVK_ANSI_Comma = 0x2B };

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr userRoutine);
EventTargetRef GetEventDispatcherTarget(void);
OSStatus InstallEventHandler(EventTargetRef inTarget, EventHandlerUPP inHandler, ItemCount inNumTypes,
                             const EventTypeSpec* inList, void* inUserData,
                             EventHandlerRef* outRef);
OSStatus RemoveEventHandler(EventHandlerRef inHandlerRef);
OSStatus RegisterEventHotKey(UInt32 inHotKeyCode, UInt32 inHotKeyModifiers, EventHotKeyID inHotKeyID,
                             EventTargetRef inTarget, OptionBits inOptions,
                             EventHotKeyRef* outRef);

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- AppKit spellings GNUstep lacks or spells differently ------------------
// Newer enum spellings, as Apple's SDK names them.
#define NSEventMaskAny NSAnyEventMask
#define NSBezelStyleRounded NSRoundedBezelStyle
#define NSBezelStyleInline ((NSBezelStyle)15)
#define NSButtonTypeSwitch NSSwitchButton
#define NSAlertStyleInformational NSInformationalAlertStyle
typedef NSString* NSPasteboardType;

@class NSStringDrawingContext;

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
