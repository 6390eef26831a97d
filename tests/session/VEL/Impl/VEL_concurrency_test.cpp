// Application threads against the session thread on a VEL consumer and a
// VEL provider: the login-once rule, submits whose rejections the session
// thread delivers, and provider publishing against the login stream closing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VEL/vel_test_util.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Cmds/VELItemCmd.h"
#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "connections/VEL/IntSpecs/VELItemIntSpec.h"
#include "data/message/AttribInfo.h"
#include "data/message/ReqMsg.h"
#include "data/message/RespMsg.h"
#include "events/Event/EventQueue.h"
#include "session/VEL/Impl/VELConsumerImpl.h"
#include "session/VEL/Impl/VELProviderImpl.h"
#include "session_test_util.h"
#include "support/Watchdog.h"

namespace qmx {
namespace sessionLayer {
namespace {

using support::SmartPtr;

// Each test builds one of the two sessions: S carries the consumer over connection a, P the
// provider over connection p1.
const char* kConfig =
    "Sessions\\S\\connectionList = \"a\"\n"
    "Connections\\a\\connectionType = \"LYNX\"\n"
    "Sessions\\P\\connectionList = \"p1\"\n"
    "Connections\\p1\\connectionType = \"LYNX_CPROV\"\n";

// The count is atomic so that it can be read and raised from different threads without a lock.
struct Counter : common::Client {
  void processEvent(const common::Event&) override { ++count; }
  std::atomic<int> count{0};
};

// The caller picks the domain: both tests pass 1 for their login, and the name "user" is the same
// in every request, so concurrent logins differ in nothing but their thread.
std::unique_ptr<message::ReqMsg> request(unsigned char domain) {
  auto req = std::make_unique<message::ReqMsg>(true);
  req->setMsgModelType(domain);
  req->setInteractionType(3);
  message::AttribInfo info(true);
  info.setName("user");
  req->setAttribInfo(info);
  return req;
}

// Four threads each try one login and then submit 200 commands that have no handle, so one login
// must pass and 4 x 200 = 800 errors must reach the error client.
TEST(VELConcurrency, ConcurrentLoginsPassTheLoginOnceRuleOnce) {
  test::SessionWorld world(kConfig);
  test::StandInAdapters adapters;
  SessionImpl* session = SessionTestAccess::createUnstarted("S");
  SessionTestAccess::makeRouter(*session);
  common::EventQueue* queue = common::EventQueue::create("q");
  VELConsumerImpl* consumer = VELConsumerImpl::createImpl("C", false, session);
  Counter client, errors;
  VELCmdErrorIntSpec errSpec;
  // The error client is registered before any thread starts, so that the first refused submit
  // already has a receiver.
  consumer->registerClient(queue, &errSpec, errors, nullptr);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto req = request(1);
      VELItemIntSpec spec(true);
      spec.setMsg(req.get());
      try {
        // A login that is turned down throws before the increment, which leaves accepted as the
        // number of logins that passed.
        consumer->registerClient(queue, &spec, client, nullptr);
        ++accepted;
      } catch (const common::InvalidUsageException&) {
      }
      VELHandleItemCmd cmd(true);
      for (int i = 0; i < 200; ++i) consumer->submit(&cmd, nullptr);  // refused: no handle
    });
  }
  // This thread plays the session thread meanwhile.
  std::thread sessionThread([&] {
    // dispatch(0) does not wait, so the thread yields when there was nothing to do and looks at
    // stop again.
    while (!stop.load()) {
      if (consumer->dispatch(0) <= 0) std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  // Nothing inside the loop below ends it while fewer than 800 errors have arrived, hence the time
  // limit.
  test::Watchdog watchdog(std::chrono::seconds(20));
  while (errors.count.load() < 800) {
    while (queue->dispatch(0) > 0) {
    }
    std::this_thread::yield();
  }
  // The session thread may stop only after the 800th error, because its dispatching is what brings
  // the refusals to the queue.
  stop = true;
  sessionThread.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(errors.count.load(), 800);
  // From here on one thread is left, and teardown goes from user to used: consumer, remaining
  // events, queue, session.
  consumer->cleanup();
  while (queue->dispatch(0) > 0) {
  }
  queue->destroy();
  SessionTestAccess::destroyUnstarted(session);
}

// The login stream closes and reopens 200 times while three threads publish. There are no
// expectations here: the test passes when every thread ends and no other exception escapes.
TEST(VELConcurrency, ProviderPublishingAgainstTheLoginClosing) {
  test::SessionWorld world(kConfig);
  test::StandInAdapters adapters;
  SessionImpl* session = SessionTestAccess::createUnstarted("P");
  SessionTestAccess::makeRouter(*session);
  common::EventQueue* queue = common::EventQueue::create("q");
  VELProviderImpl* provider = VELProviderImpl::createImpl("V", false, nullptr, session);
  Counter client;
  auto login = request(1);
  VELItemIntSpec spec(true);
  spec.setMsg(login.get());
  provider->registerClient(queue, &spec, client, nullptr);
  adapters.find("p1")->setConnectionUp(true);
  // The login request is taken from what the adapters recorded, so this has to follow both the
  // registration and the connection coming up.
  auto* req = static_cast<VELReqMsg*>(adapters.contexts.back());
  auto loginState = [&](uint8_t stream, uint8_t data) {
    XnlMsg m{};
    m.msgBase.mClass = LYNX_MC_STATUS;
    m.msgBase.mType = 1;
    m.statusMsg.statusFlags = LYNX_STATUS_HAS_STATE;
    m.statusMsg.state.streamState = stream;
    m.statusMsg.state.dataState = data;
    SmartPtr<VELItemEventImplMsg> e(VELItemEventImplMsg::create());
    e->setLynxMsg(&m, true);
    SmartPtr<common::HandleInt> h = req->getHandleIntPtr();
    // The handle of the login request ties the made-up status to that login stream.
    e->setHandleInt(h);
    SmartPtr<common::Message> msg(e.get());
    provider->processResponseMsg(msg);
  };
  // The login is open before the first publisher runs, and each round below ends with it open
  // again.
  loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
  std::atomic<bool> stop{false};
  std::thread sessionThread([&] {
    for (int i = 0; i < 200; ++i) {
      loginState(LYNX_STREAM_CLOSED_RECOVER, LYNX_DATA_SUSPECT);
      loginState(LYNX_STREAM_OPEN, LYNX_DATA_OK);
      while (provider->dispatch(0) > 0) {
      }
    }
    // Publishers have no count of their own; they go on until the last round is over, so
    // publishing overlaps the closings.
    stop = true;
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    // Message and command belong to the publisher's own thread; only the provider and the stop
    // flag are shared.
    publishers.emplace_back([&] {
      message::RespMsg update(true);
      update.setRespType(message::RespMsg::UpdateEnum);
      update.setMsgModelType(6);
      while (!stop.load()) {
        try {
          ItemToken& token = provider->generateItemToken();
          VELItemCmd cmd(true);
          cmd.setMsg(update);
          cmd.setItemToken(&token);
          provider->submit(&cmd, nullptr);  // the token may be gone: refused, not followed
        } catch (const common::InvalidUsageException&) {
        }
      }
    });
  }
  for (auto& t : publishers) t.join();
  sessionThread.join();
  // Commands submitted after the session thread's last dispatch are still waiting, so they are
  // worked off here before cleanup.
  while (provider->dispatch(0) > 0) {
  }
  provider->cleanup();
  while (queue->dispatch(0) > 0) {
  }
  queue->destroy();
  SessionTestAccess::destroyUnstarted(session);
}

}  // namespace
}  // namespace sessionLayer
}  // namespace qmx
