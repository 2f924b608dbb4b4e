#pragma once

#include <string>

namespace testbed {

// What a sign-in page's redirect hands the installer's sign-in view: the device token, else the
// code, else the error, each read from the redirect address as the view reads it.
struct SignInPageResult {
  long status = 0;           // of the last answer (0 when none came)
  std::string location{};    // its Location, "" when it was no redirect
  std::string device_token;  // the text after the first "device_token=" up to the next "&"
  std::string code;          // else the text after the first "code=" up to the next "&"
  std::string error;         // else everything after "error="
  std::string failure;       // why no redirect was reached ("" when one was)
};

// Plays the sign-in page in place of a web view, for headless tests: requests `page_url` with
// testbed::Fetch (no redirect followed; https trusts the testbed CA), and unless that answer is
// already a redirect, submits the page's form for `user_id` (the first user the form offers when
// empty) and reads the redirect that answers it.
SignInPageResult DriveSignInPage(const std::string& page_url, const std::string& user_id = "");

// The device token, code or error that a redirect address carries, by the rule above.
SignInPageResult ReadSignInRedirect(const std::string& location);

}  // namespace testbed
