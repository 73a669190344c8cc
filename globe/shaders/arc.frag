// A connection ribbon: a steady or flowing glow along the path (UV0.x runs from start to end).
void MAIN()
{
    float pathT = UV0.x;
    // The look colours are display values; emissive light is linear.
    vec3 colour = pow(mix(colorA, colorB, pathT), vec3(2.2));
    float glow = clamp(baseAlpha, 0.0, 1.0);
    if (flowStrength > 0.0) {
        float band = 0.5 + 0.5 * sin((5.0 * pathT - phase) * 6.2831853);
        glow *= 0.45 + 1.7 * flowStrength * band * band;
    }
    if (screened > 0.5) {
        // The screen blend ignores alpha: the strength goes into the colour.
        BASE_COLOR = vec4(0.0, 0.0, 0.0, 1.0);
        EMISSIVE_COLOR = colour * glow;
    } else {
        BASE_COLOR = vec4(0.0, 0.0, 0.0, clamp(1.2 * glow, 0.0, 1.0));
        EMISSIVE_COLOR = min(colour, vec3(1.0)) * 0.7;
    }
}
