/*
 * Moves an established connection from serving to its end, as a function of the current phase and
 * one event. No state is kept here: Advance gets the phase from its caller and hands back the next
 * one, with a DISCONNECT reason only when a drain has ended. The end to report travels inside
 * Closing until it reaches Ended.
 */
#include "mqtt/client/connection_phase.hpp"

#include "mqtt/client/packet/overloaded.hpp"

namespace wattlark::mqtt::client {

namespace {

using Cause = ConnectionEnd::Cause;

// Still delivering: Serving or Draining.
bool open(const ConnectionPhase& phase) {
  return std::holds_alternative<phase::Serving>(phase) ||
         std::holds_alternative<phase::Draining>(phase);
}

PhaseStep stay(const ConnectionPhase& phase) {
  return {phase};
}

}  // namespace

PhaseStep Advance(const ConnectionPhase& current, const ConnectionEvent& happened) {
  // Ended is final: the first end recorded stands, so a write failure that follows a read failure
  // cannot replace its cause.
  if (std::holds_alternative<phase::Ended>(current)) return stay(current);
  return std::visit(
      Overloaded{
          [&](const event::DrainAsked& drain) -> PhaseStep {
            if (!std::holds_alternative<phase::Serving>(current)) return stay(current);
            return {phase::Draining{drain.deadline}};
          },
          [&](const event::DrainOver& over) -> PhaseStep {
            // When SessionOver has already led to Closing, a late DrainOver must not overwrite the
            // stored end or ask for a DISCONNECT.
            if (!std::holds_alternative<phase::Draining>(current)) return stay(current);
            // The broker closes the connection once it has read our
            // DISCONNECT; a writer stuck on a broker that reads nothing more
            // is ended by the close timeout.
            return {phase::Closing{{Cause::kOrderly, Error("disconnected")}, true, over.now},
                    over.complete ? ReasonCode::kSuccess : ReasonCode::kDisconnectWithWillMessage};
          },
          [&](const event::SessionOver& over) -> PhaseStep {
            if (!open(current)) return stay(current);
            if (!over.lastWords) return {phase::Ended{over.end}};
            return {phase::Closing{over.end, false, over.now}};
          },
          [&](const event::AnswersWritten&) -> PhaseStep {
            const auto* closing = std::get_if<phase::Closing>(&current);
            // With awaitBroker set, having written the DISCONNECT is not the end yet; a failed
            // read or write, a breakdown or the timeout has to follow. While serving or draining,
            // a writer with nothing left is no reason to end.
            if (closing == nullptr || closing->awaitBroker) return stay(current);
            return {phase::Ended{closing->end}};
          },
          [&](const event::ReadFailed& failed) -> PhaseStep {
            // After our DISCONNECT the broker's close is the end we waited for.
            if (const auto* closing = std::get_if<phase::Closing>(&current)) {
              return {phase::Ended{closing->end}};
            }
            return {phase::Ended{{failed.closed ? Cause::kClosed : Cause::kLost, failed.error}}};
          },
          [&](const event::WriteFailed& failed) -> PhaseStep {
            // This holds in Closing too: unlike a failed read, a failed write replaces the end
            // stored there, so kOrderly becomes kSendFailed.
            return {phase::Ended{{Cause::kSendFailed, failed.error}}};
          },
          [&](const event::Broken& broken) -> PhaseStep {
            return {phase::Ended{{Cause::kLost, broken.error}}};
          },
          [&](const event::CloseTimedOut&) -> PhaseStep {
            const auto* closing = std::get_if<phase::Closing>(&current);
            if (closing == nullptr) return stay(current);
            return {phase::Ended{closing->end}};
          },
      },
      happened);
}

}  // namespace wattlark::mqtt::client
