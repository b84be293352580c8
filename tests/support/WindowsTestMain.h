#pragma once

// Included ahead of every test source of the Windows build.
//
// A test program that ran a loopback server can hang for ever in the C++ runtime's
// unload after its last test, under Wine at least (seen with static objects that a
// server thread built first). Its results are complete by then, so the program ends
// right after them: QApplication and the test object are gone, exit handlers and
// library unloading are skipped.

#include <QtTest/QTest>

#include <cstdio>

extern "C" __declspec(dllimport) void* __stdcall GetCurrentProcess();
extern "C" __declspec(dllimport) int __stdcall TerminateProcess(void* AProcess, unsigned AExitCode);

inline int QuarvelleEndTestProcess(int AResult)
{
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), unsigned(AResult));
    return AResult;
}

// Every QTEST_*MAIN goes through this.
#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                        \
    namespace {                                                                                    \
    int QuarvelleRunTests(int argc, char* argv[])                                                  \
    {                                                                                              \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                         \
        __VA_ARGS__                                                                                \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }                                                                                              \
    }                                                                                              \
    int main(int argc, char* argv[])                                                               \
    {                                                                                              \
        return QuarvelleEndTestProcess(QuarvelleRunTests(argc, argv));                             \
    }
