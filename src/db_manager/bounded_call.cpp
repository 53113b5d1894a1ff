/*
 * Words the error for a call that outlived its limit, with the awaited step in parentheses.
 */
#include "db_manager/bounded_call.hpp"

#include "common/text.hpp"

namespace kavrin {

std::string time_limit_text(std::string_view what, std::chrono::milliseconds limit) {
  return fmt::format("Kavrin stopped waiting after {} ({}): the server had not answered.", text::duration_words(limit),
                     what);
}

}  // namespace kavrin
