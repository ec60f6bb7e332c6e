import type { RootScreens } from "../slots";
import { FloorPlaceholder } from "./FloorPlaceholder";
import { LegacyIdentityPlaceholder } from "./LegacyIdentityPlaceholder";
import { LoginScreenPlaceholder } from "./LoginScreenPlaceholder";
import { PairingScreenPlaceholder } from "./PairingScreenPlaceholder";

export { FloorPlaceholder, LegacyIdentityPlaceholder, LoginScreenPlaceholder, PairingScreenPlaceholder };

export const placeholderScreens: RootScreens = {
  Pairing: PairingScreenPlaceholder,
  Login: LoginScreenPlaceholder,
  Floor: FloorPlaceholder,
  LegacyIdentity: LegacyIdentityPlaceholder,
};
