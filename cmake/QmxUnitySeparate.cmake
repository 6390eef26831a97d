# Test files compiled on their own when the test programs are built in
# batches (QMX_UNITY_TESTS): their names clash with another file's of the same
# program (helpers in anonymous namespaces, file-level using-declarations,
# macros), or they test what one file has of its own (a file-level constant
# that each file copies). A new test file that does not compile or pass in a
# batch goes here too, or gets names of its own.
set(QMX_UNITY_SEPARATE_FILES
    tests/adapters/lume3/LUME3_Drivers_test.cpp
    tests/adapters/qz/QZ5_Connection_concurrency_test.cpp
    tests/adapters/lynx/channel/LYNX_WRAPChannelFailures_test.cpp
    tests/adapters/lynx/provider/LYNX_Prov_Connection_concurrency_test.cpp
    tests/adapters/lynx/provider/LYNX_Prov_Handshake_concurrency_test.cpp
    tests/adapters/pexed/PEXED_DictWriter_test.cpp
    tests/adapters/pexed/PEXED_Fairness_concurrency_test.cpp
    tests/bus/flat_api/LumeEngine_concurrency_test.cpp
    tests/bus/flat_api/NoxDqa_concurrency_test.cpp
    tests/bus/lume3/Lume3Threads_concurrency_test.cpp
    tests/bus/sessions/NoxChannels_concurrency_test.cpp
    tests/bus/sessions/NoxComSocket_concurrency_test.cpp
    tests/bus/sessions/NoxDovSock_concurrency_test.cpp
    tests/bus/sessions/NoxQz5Transport_concurrency_test.cpp
    tests/busmsg/iform/IFormEncoder_test.cpp
    tests/busmsg/iform/NoxIFormWalker_test.cpp
    tests/busmsg/lume/LumeRecord_test.cpp
    tests/busmsg/msg/NoxConvert_test.cpp
    tests/busmsg/msg/NoxMsgCapture_test.cpp
    tests/busmsg/msg/NoxMsgEdit_test.cpp
    tests/busmsg/runtime/NoxPort_test.cpp
    tests/common/MessageTexts_peer_test.cpp
    tests/config/Impl/StagingKeyTwice_test.cpp
    tests/connections/market_data_concurrency_test.cpp
    tests/connections/market_data_contribution_test.cpp
    tests/connections/market_data_managed_road_concurrency_test.cpp
    tests/data/DataBuffer_test.cpp
    tests/data/message/LynxEncodedMsg_test.cpp
    tests/data/message/Manifest_test.cpp
    tests/data/message/MsgInt_test.cpp
    tests/data/message/ReqMsg_test.cpp
    tests/data/message/RespMsg_test.cpp
    tests/entitlement/vosk_start_wait_concurrency_test.cpp
    tests/foundation/MainLoop/General/KVTIOEventMgr_test.cpp
    tests/foundation/MainLoop/Select/KVTSelectNotifier_test.cpp
    tests/foundation/Support/OS/Thread_concurrency_test.cpp
    tests/foundation/Support/Util/RecyclableMgr_test.cpp
    tests/ipc/wipc10/wipc10Bind_concurrency_test.cpp
    tests/ipc/wipc10/wipc10Route_test.cpp
    tests/ipc/wipcFrame_concurrency_test.cpp
    tests/pexsim/PexSimSession_concurrency_test.cpp
    tests/session/Session/Impl/ServiceRouter_concurrency_test.cpp
    tests/session/Subscriber/Impl/ItemRequest_test.cpp
    tests/session/Subscriber/Impl/MarketDataSubscribeSyncClient_test.cpp
    tests/session/Subscriber/Impl/MarketDataSubscriber_concurrency_test.cpp
    tests/session/Subscriber/Impl/SubscriberLocks_test.cpp
    tests/session/UnmanagedPublisher/Impl/MarketDataUnmanagedPublisher_concurrency_test.cpp
    tests/session/VEL/Impl/VELConsumerImpl_test.cpp
    tests/session/VEL/Impl/VELLoginStatusProvider_test.cpp
    tests/session/VEL/Impl/VELProviderImpl_test.cpp
    tests/session/VEL/Impl/VELProviderInteractive_test.cpp
    tests/session/VEL/Impl/VELRequestHandler_test.cpp
    tests/session/VEL/Impl/VELSrcDirectoryMsgHandler_test.cpp
    tests/session/VEL/Impl/VELSrcTableEncode_test.cpp
    tests/session/VEL/Impl/VELSrcTable_test.cpp
    tests/wire/hipc/hipcSession_test.cpp
    tests/wire/messages/msgCodec_test.cpp
    tests/wire/messages/msgCopy_test.cpp
    tests/wire/xnl_elementlist_test.cpp
    tests/wire/xnl_fieldlist_test.cpp
    tests/wire/xnl_map_test.cpp
    tests/wire/xnl_sequences_test.cpp
    CACHE INTERNAL "")
# Programs built file by file even then: qhost_tests' files are large and
# one CTest shard each, so batches save little there; bus_tests' files
# include headers of the bus area that do not go together in one unit.
set(QMX_UNITY_SEPARATE_PROGRAMS qhost_tests bus_tests CACHE INTERNAL "")
