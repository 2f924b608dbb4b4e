#pragma once

#include <gtk/gtk.h>

#include "platform/web_view/web_view.h"

namespace platform::web {

// The toolkit widget of a view the default factory made, for window tests that
// drive it as a user would (events, signals); null for any other view.
GtkWidget* NativeWidgetForTesting(WebView* view);

}  // namespace platform::web
