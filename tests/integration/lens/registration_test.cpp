// Colour registered to the points of a simulated Ethernet camera, with the
// lens model and the depth-to-colour transform read from its flash.
#include "eth_fixture.h"
#include "registration_check.h"

#include <vector>

using namespace ethtest;

TEST(RegistrationWithCamera, SphereAndWallTakeTheirOwnColours) {
    velmarix::sim::EthCameraOptions o;
    const uint16_t dataPort = freeUdpPort();
    o.dataDestination = velmarix::sim::Endpoint{"127.0.0.1", dataPort};
    o.imageMode = 5; // X, Y, Z and an Rgb565 colour image
    Camera camera(o);
    Target target;
    target.udpControl(camera.cam.udpControlPort()).data(dataPort);
    target.config.verbosity = 1;
    Opened opened(target);
    ASSERT_EQ(opened.status, ORV_StatusOk);
    // Register with the lens's own distortion instead of the undistorted image.
    ASSERT_EQ(ORVsetLibParam(opened.handle, ORV_LibParamUndistortEnabled, 0), ORV_StatusOk);

    ORV_IntrinsicData sets[2];
    ORV_ExtrinsicData transforms[2];
    uint32_t setLen = 2, transformLen = 2;
    ASSERT_EQ(ORVgetLensParameters(opened.handle, sets, &setLen, transforms, &transformLen), ORV_StatusOk);
    ORV_Registration *reg = nullptr;
    ASSERT_EQ(ORVcreateRegistration(&sets[1], &transforms[0], ORV_RegistrationFlagNone, &reg), ORV_StatusOk);

    testsupport::RegistrationCounts counts;
    ASSERT_EQ(ORVflushFrameQueue(opened.handle), ORV_StatusOk);
    for (int f = 0; f < 10; ++f) {
        ORV_Frame *frame = nullptr;
        ASSERT_EQ(ORVgetFrame(opened.handle, &frame, 5000), ORV_StatusOk);
        if (f < 2) { // frames on their way before the switch
            ORVfreeFrame(&frame);
            continue;
        }
        const ORV_Channel *ch[4];
        testsupport::xyzAndColour(*frame, ch);
        ASSERT_TRUE(ch[0] && ch[1] && ch[2] && ch[3]);
        std::vector<ORV_RegisteredPoint> pts(size_t(ch[0]->xRes) * ch[0]->yRes);
        ASSERT_EQ(ORVregisterPoints(reg, ch[0], ch[1], ch[2], ch[3], pts.data(), uint32_t(pts.size())), ORV_StatusOk);
        testsupport::countRegistration(*frame, ch, pts.data(), counts);
        ORVfreeFrame(&frame);
    }
    ORVfreeRegistration(&reg);
    testsupport::expectRegisteredColours(counts);
}
