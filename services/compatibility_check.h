#pragma once

// The product's compatibility check (hardware summary, catalogue script, operating-system ranges);
// owned by the application context. The core calls none of its operations yet; the services
// subsystem fills it in.
class CompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  virtual ~CompatibilityCheck();
  CompatibilityCheck(const CompatibilityCheck&) = delete;
  CompatibilityCheck& operator=(const CompatibilityCheck&) = delete;
};
