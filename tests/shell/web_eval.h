// Evaluating JavaScript in a real web view from a test, for tests that drive WebKitGTK windows.
#pragma once

#include "core/json.h"
#include "shell/pump_until.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace testsupport {

// The JSON value of a page expression; null when it throws or its value cannot be read (with
// OSTREL_TEST_DEBUG set, the script error is printed).
inline core::json eval_js(WebKitWebView* web, const std::string& expr) {
  // The answer is written into memory of its own, which the callback keeps: a page busy for
  // longer than the wait answers after this has returned, and an answer written into this frame
  // then overwrote the caller's stack.
  struct R {
    bool done = false;
    std::string text = "null";
  };
  auto r = std::make_shared<R>();
  auto script = "JSON.stringify((" + expr + ") ?? null)";
  webkit_web_view_evaluate_javascript(
      web, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        const std::unique_ptr<std::shared_ptr<R>> hold(static_cast<std::shared_ptr<R>*>(p));
        R& r = **hold;
        GError* e = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &e)) {
          char* s = jsc_value_to_string(v);
          r.text = s ? s : "null";
          g_free(s);
          g_object_unref(v);
        } else {
          if (std::getenv("OSTREL_TEST_DEBUG")) std::fprintf(stderr, "js error: %s\n", e ? e->message : "?");
          g_clear_error(&e);
        }
        r.done = true;
      },
      new std::shared_ptr<R>(r));
  pump_until([&] { return r->done; });
  try {
    return core::json::parse(r->text);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace testsupport
