#pragma once

// Something started that can be abandoned before it ends.

namespace tavrin {

class Cancelable {
 public:
  virtual ~Cancelable() = default;
  // Asks for the work to stop; it still ends once, as cancelled or as it would have. Safe
  // from any thread, also after the work ended.
  virtual void Cancel() = 0;
};

}  // namespace tavrin
