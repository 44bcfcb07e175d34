// Per-point colours from the server: the colour the colour sensor sees at each
// point of the cloud (registered with its lens and its place beside the depth
// sensor), so that no point takes the colour of something in front of it.

// The PointColors channel (R, G, B, A per grid point) as an image of the
// grid's size: the cloud samples point n at texel n.
export function pointColorImage(channel) {
  return new ImageData(new Uint8ClampedArray(channel.data), channel.width, channel.height);
}

// Draws the cloud with its points' own colours; false when the frame has
// none for these points (the caller then colours from the colour image).
export function showPointColors(cloud, points, channel) {
  if (!channel || !points || channel.width !== points.width || channel.height !== points.height) {
    cloud.pointColors = false;
    return false;
  }
  cloud.pointColors = true;
  cloud.setColor(pointColorImage(channel), true);
  cloud.setPoints(points, 0, 0, true);
  cloud.draw();
  return true;
}
