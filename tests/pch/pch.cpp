// The program whose precompiled header every test program reuses
// (tests/CMakeLists.txt, VELMARIX_TEST_PCH); it holds no tests.
