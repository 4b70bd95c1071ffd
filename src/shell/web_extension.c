/* The program's web process extension, which WebKit loads into each web process of the program's
 * windows before their pages: it paces the allocator's scavenger there as the program does in its
 * own process. */
#include "shell/web_scavenger.h"

#include <webkit2/webkit-web-extension.h>

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  (void)extension;
  ostrel_pace_web_scavenger();
}
