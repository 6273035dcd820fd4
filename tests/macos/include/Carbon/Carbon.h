// Test-only stand-in for the Apple umbrella header: see ../../apple_decls.h.
#import "../../apple_decls.h"
