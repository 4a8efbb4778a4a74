<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01 Transitional//EN" "http://www.w3.org/TR/html4/loose.dtd">
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<title>View Images</title>
<link rel="stylesheet" type="text/css" href="image.css">
</head>
<body>
<table align="center">
<tr>
<td align="center">
@@IF@@ @_PREVIOUS_@ /= ""
<a class="link" href="@_URL_COMPONENT:PREVIOUS_@?template=image.tpl" title="&lt;&lt; Previous"><img src="@_URL_COMPONENT:PREVIOUS_@?size=10000" alt="@_HTML:PREVIOUS_@" border="0"></a>
@@END_IF@@
</td>
<td align="center" class="imageselected">
<a class="link" href="./" title="^ back to thumbnails ^"><img src="@_URL_COMPONENT:IMAGE_@?size=10000" alt="@_HTML:IMAGE_@" border="0"></a>
</td>
<td align="center">
@@IF@@ @_NEXT_@ /= ""
<a class="link" href="@_URL_COMPONENT:NEXT_@?template=image.tpl" title="Next &gt;&gt;"><img src="@_URL_COMPONENT:NEXT_@?size=10000" alt="@_HTML:NEXT_@" border="0"></a>
@@END_IF@@
</td>
</tr>
</table>
<br>
<table align="center" border="0" cellspacing="0" cellpadding="0">
<tr>
<td><a href="@_URL_COMPONENT:IMAGE_@"><img src="@_URL_COMPONENT:IMAGE_@?size=600000" alt="@_HTML:IMAGE_@" title="@_HTML:IMAGE_@" border="0"></a></td>
<td style="background-image: url(RR.png); background-repeat: repeat-y;"></td>
</tr>
<tr>
<td width="5" style="background-image: url(BB.png); background-repeat: repeat-x;"></td>
<td height="5" style="background-image: url(BR.png); background-repeat: no-repeat;">&nbsp;</td>
</tr>
</table>
@@IF@@ @_SELECTIONS'Length_@ > 0
<br>
<form name="selection" action="selection" method="POST">
<p align="center">
Add to Selection
<select name="name">
@@TABLE@@
<option value="@_HTML:SELECTIONS_@">@_HTML:SELECTIONS_@</option>
@@END_TABLE@@
</select>
<input type="hidden" name="img_1" value="@_HTML:IMAGE_@">
<input type="submit" name="cmd" value="add">
</p>
</form>
@@END_IF@@
</body>
</html>
