#pragma once

#include <QtGlobal>
#include <memory>

namespace DevService {

// The bytes of large request bodies under way in the whole service. Each upload holds its declared
// length from its head until it is stored or dropped, so that however many accounts and addresses
// send at once, what they send together stays within the budget.
class BodyBudget {
public:
    explicit BodyBudget(qint64 bytes) : bytes_(bytes) {}

    // The bytes held until the returned handle goes; null when they do not fit.
    std::shared_ptr<void> take(qint64 bytes);

private:
    qint64 bytes_;
    qint64 taken_ = 0;
};

}  // namespace DevService
