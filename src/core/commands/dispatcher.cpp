/*
 * Carries one call from its name to its answer: finds the specification, lets its prepare step
 * read the arguments, then runs the resulting work on the calling thread or on a pool. Whichever
 * thread runs the work also sends the answer.
 */
#include "core/commands/dispatcher.hpp"

#include "core/app/station.hpp"

namespace station {
namespace {

// Runs the body, answers, then does what the body left for after its answer.
void run_and_answer(const Work& work, const Responder& respond) {
  Reply reply = guarded(work);
  // Taken out first, because the reply itself is moved into the responder.
  auto after = std::move(reply.after);
  reply.after = nullptr;
  respond(std::move(reply));
  // The answer has already gone out, so a failure here is dropped.
  if (after) (void)guarded([&] {
      after();
      return Reply{};
    });
}

}  // namespace

bool dispatch_command(Invocation&& call, Station& station, const CommandTable& table) {
  const CommandSpec* spec = table.find(call.command);
  if (!spec) return false;
  ArgReader reader(spec->name, call.args);
  std::optional<Work> work;
  try {
    work = spec->prepare(reader, station);
  } catch (const std::exception& e) {
    call.respond(Reply::failure("internal error: " + valid_utf8(e.what())));
    return true;
  }
  if (!work) {
    call.respond(reader.failed() ? reader.error() : Reply::failure("invalid arguments for " + spec->name));
    return true;
  }
  switch (spec->runs) {
    case Runs::Main:
      run_and_answer(*work, call.respond);
      break;
    case Runs::Task:
      // The task owns the work and the responder, since this function may return before it runs.
      station.tasks().spawn(
          [work = std::move(*work), respond = std::move(call.respond)] { run_and_answer(work, respond); });
      break;
    case Runs::TaskPool:
      station.tasks().spawn_blocking(
          [work = std::move(*work), respond = std::move(call.respond)] { run_and_answer(work, respond); });
      break;
  }
  return true;
}

}  // namespace station
